// The content library on disk: where a ledger's blobs live, and the streaming reads and
// writes of blobs and of files carried out. Every read and write moves the bytes in
// fixed-size chunks, whatever the size of the content.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "content/content.h"
#include "frame/frame.h"
#include "shell/session.h"

namespace vask::shell {

// The size of the buffer through which content streams.
inline constexpr std::size_t kChunk = 1 << 20;

// The folder of the ledger's blobs: <library>/vask/<anchor in 64 hex digits>, made (0700)
// when missing. Refuses a session without a library, and a library that is (after links are
// resolved) the ledgers folder or below it, or a carrier folder or below one.
Result<std::string> contentRoot(session& s, const frame::ID& anchor);

// Whether `path` is `root` followed by one or more "/"-separated segments, none of them
// empty, "." or "..": a path that can only name something below the root.
bool staysUnder(std::string_view root, std::string_view path);

// What reading a blob found.
struct blobCheck {
  enum class state { ok, missing, mismatch };
  state found = state::ok;
  Error why;  // for missing and mismatch: the reason
};

// Receives the content as it streams, chunk by chunk.
using chunkSink = std::function<Status(ByteView)>;

// Reads the blob at `path` and checks it against the descriptor as it streams: a regular
// file (not a link, not a folder or special file; else missing) whose size is the
// descriptor's (else mismatch, before a byte is read) and whose bytes hash to the
// descriptor's hash (else mismatch). Every chunk goes to `sink` first (nullptr: none), so
// the sink must not trust what it got until the check is ok. An error is the sink's.
Result<blobCheck> readBlob(const std::string& path, const content::Descriptor& d,
                           const chunkSink& sink);

// Gives the next bytes of a source into the buffer: how many, 0 at the end.
using chunkSource = std::function<Result<std::size_t>(std::span<std::uint8_t> buf)>;

// Stores content as a blob below the root and returns its descriptor. The bytes stream into a
// temporary file in the root, which is fsync'ed and then linked into the blob's place only
// if nothing is there yet; it is removed whatever happens. The blob at the place, new or
// old, is then read back and verified: a damaged one is reported, never replaced.
Result<content::Descriptor> storeBlob(const std::string& root, const chunkSource& source,
                                      std::string_view mediaType);

// A folder opened for carrying files out into it.
class outFolder {
 public:
  static Result<outFolder> Open(const std::string& path);
  outFolder(outFolder&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  outFolder& operator=(outFolder&&) = delete;
  ~outFolder();

  // Writes a file at the relative path (a valid tree path) below the folder. `fill` writes
  // the bytes through its sink into a temporary file (0600) at the top of the folder and says
  // whether to keep them; only then are missing folders made (0700), one at a time without
  // following links, and the file renamed onto its name, so an existing link there is
  // replaced, never followed. Gives what fill gave.
  Result<bool> Write(std::string_view rel,
                     const std::function<Result<bool>(const chunkSink&)>& fill);

 private:
  outFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace vask::shell
