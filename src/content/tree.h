// Trees: the canonical JSON list of a brought folder's files (path, size, hash), stored as a
// blob and described like any file; and the rules for paths inside a tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "frame/frame.h"

namespace vask::content {

inline constexpr std::size_t kMaxTreeEntries = 100000;
inline constexpr std::size_t kMaxTreePath = 4096;
// The largest tree document written or read. 100000 entries with paths of a few hundred
// bytes take some tens of megabytes; this bound keeps a hostile tree from taking the memory.
inline constexpr std::uint64_t kMaxTreeBytes = 256ull << 20;

struct TreeEntry {
  std::string Path;        // "path"
  std::uint64_t Size = 0;  // "size"
  frame::ID Hash;          // not written; HashHex is
  std::string HashHex;     // "hash": Hash as 64 lowercase hex digits
};

struct Tree {
  std::int64_t Version = 0;        // "vask_tree", always 1
  std::vector<TreeEntry> Entries;  // "entries", sorted by path, each path once
};

// A path inside a tree: 1 to 4096 bytes of UTF-8, relative, "/" between segments, no empty,
// "." or ".." segment, no backslash.
Status ValidTreePath(std::string_view path);

// The tree document of the entries: canonical JSON, entries sorted by path (the caller's list
// is not reordered), HashHex filled in from Hash. No path may also be a folder of another.
Result<Bytes> EncodeTree(std::vector<TreeEntry> entries);
// Reads a tree document, checking its version, every path and hash, and that the paths are
// sorted and unique, and that no path is also a folder of another ("a" beside "a/b"). It need
// not be in canonical form.
Result<Tree> DecodeTree(ByteView doc);

}  // namespace vask::content
