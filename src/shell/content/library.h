// The content library on disk: where a ledger's blobs live, and the streaming reads and
// writes of blobs and of files carried out. Every read and write moves the bytes in
// fixed-size chunks, whatever the size of the content.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/disk.h"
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

// Up to this many files are flushed one by one; more are flushed by one flush of their file
// system, which costs about as much as a single file's.
inline constexpr std::size_t kFlushEach = 8;

// Blobs on their way into the library. Each added source streams into a temporary file in the
// root; Place then makes them durable, links each into its blob place only if nothing is there
// yet, makes the new names durable, and reads every blob back to verify it, so no half-written
// blob ever has a real name and an existing blob, sound or damaged, is never replaced.
// Temporary files go whatever happens. The first kFlushEach files stay open until Place, to
// be flushed through their own writers.
class blobStage {
 public:
  explicit blobStage(std::string root) : root_(std::move(root)) {}
  blobStage(const blobStage&) = delete;
  blobStage& operator=(const blobStage&) = delete;
  ~blobStage();

  // Streams the source into a temporary file and gives the content's descriptor.
  Result<content::Descriptor> Add(const chunkSource& source, std::string_view mediaType);
  // Places every blob added so far; a blob that does not read back as written fails with "I
  // wrote it and read it back and it did not match: %v".
  Status Place();

 private:
  struct staged {
    std::string tmp;  // the temporary file's path
    content::Descriptor d;
    std::unique_ptr<DiskWriter> w;  // open while few are staged; null once closed
  };
  std::string root_;
  std::vector<staged> staged_;
};

// One source stored as a blob: Add and Place.
Result<content::Descriptor> storeBlob(const std::string& root, const chunkSource& source,
                                      std::string_view mediaType);

// A folder into which files are carried out. Each file is written to a temporary file at the
// top of the folder and staged; Commit makes the staged files durable and only then makes
// their missing folders (0700, one at a time, never following a link) and renames each onto
// its name, so an existing link there is replaced, never followed, and nothing, not even a
// folder, is made for content that was not kept. Files staged and not committed are removed.
class outFolder {
 public:
  static Result<outFolder> Open(const std::string& path);
  outFolder(outFolder&& o) noexcept
      : top_(std::move(o.top_)), path_(std::move(o.path_)), staged_(std::move(o.staged_)) {
    o.staged_.clear();
  }
  outFolder& operator=(outFolder&&) = delete;
  ~outFolder();

  // Stages a file for the relative path (a valid tree path): `fill` writes its bytes through
  // the sink into a temporary file (0600) and says whether to keep them. Gives what fill gave.
  Result<bool> Write(std::string_view rel,
                     const std::function<Result<bool>(const chunkSink&)>& fill);
  // Puts every staged file in its place, in the order staged; stops at the first error.
  Status Commit();

 private:
  outFolder(std::unique_ptr<DiskFolder> top, std::string path)
      : top_(std::move(top)), path_(std::move(path)) {}
  struct staged {
    std::string tmp;  // the temporary file's name at the top of the folder
    std::string rel;
    std::unique_ptr<DiskWriter> w;  // open while few are staged; null once closed
  };
  std::unique_ptr<DiskFolder> top_;  // the folder held open; names below are found from it
  std::string path_;
  std::vector<staged> staged_;
};

}  // namespace vask::shell
