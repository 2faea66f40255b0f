// The content library's blobs on a disk: storing content as blobs below a ledger's content
// root and reading them back checked. Every read and write moves the bytes in fixed-size
// chunks, whatever the size of the content, and reaches files only through the disk given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/disk.h"
#include "base/error.h"
#include "base/text.h"
#include "content/content.h"
#include "library/staging.h"

namespace vask::library {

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

// Reads the blob at `path` on the disk and checks it against the descriptor as it streams: a
// regular file (not a link, not a folder or special file; else missing) whose size is the
// descriptor's (else mismatch, before a byte is read) and whose bytes hash to the
// descriptor's hash (else mismatch). Every chunk goes to `sink` first (nullptr: none), so
// the sink must not trust what it got until the check is ok. An error is the sink's.
Result<blobCheck> readBlob(Disk& disk, const std::string& path, const content::Descriptor& d,
                           const chunkSink& sink);

// Gives the next bytes of a source into the buffer: how many, 0 at the end.
using chunkSource = std::function<Result<std::size_t>(std::span<std::uint8_t> buf)>;

// Blobs on their way into the library on a disk. Each added source streams into a temporary
// file in a staging folder in the root, which this stage's lock keeps from any sweep; Place then
// makes them durable, links each into its blob place only if nothing is there yet, makes the new
// names durable (each folder flushed once, the root last), and reads every blob back to verify
// it, on every core, so no half-written blob ever has a real name and an existing blob, sound or
// damaged, is never replaced. Temporary files go whatever happens. The first kFlushEach files
// stay open until Place, to be flushed through their own writers. Add is safe from several
// threads at once (the disk must be too); Place is called alone, after every Add returned.
class blobStage {
 public:
  blobStage(Disk& disk, std::string root) : disk_(disk), root_(std::move(root)) {}
  blobStage(const blobStage&) = delete;
  blobStage& operator=(const blobStage&) = delete;
  ~blobStage();

  // Streams the source into a temporary file and gives the content's descriptor. `expect` is
  // the size the source is thought to have, so that a small one needs no full-sized buffer; the
  // source may give more or less.
  Result<content::Descriptor> Add(const chunkSource& source, std::string_view mediaType,
                                  std::uint64_t expect = kChunk);
  // Places every blob added so far; a blob that does not read back as written fails with "I
  // wrote it and read it back and it did not match: %v".
  Status Place();

 private:
  struct staged {
    std::string tmp;  // the temporary file's path
    content::Descriptor d;
    std::unique_ptr<DiskWriter> w;  // open while few are staged; null once closed
  };
  Disk& disk_;
  std::string root_;
  std::mutex mu_;                        // guards folder_ and staged_ while Adds run
  std::unique_ptr<stageFolder> folder_;  // made at the first Add
  std::vector<staged> staged_;
};

// One source stored as a blob on the disk: Add and Place.
Result<content::Descriptor> storeBlob(Disk& disk, const std::string& root,
                                      const chunkSource& source, std::string_view mediaType);

}  // namespace vask::library
