// Carrying content out of the library into a folder (library/out.h) on the disk given: one
// blob, or every entry of a tree, each verified as it streams.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/disk.h"
#include "base/error.h"
#include "content/content.h"
#include "content/tree.h"
#include "library/blobs.h"
#include "library/bring.h"
#include "library/out.h"

namespace vask::library {

// Carries the blob at `path` out to `rel` below the folder, verified as it streams; the file
// appears only when every byte matched. Gives what was found.
Result<blobCheck::state> carryBlob(Disk& disk, outFolder& out, const std::string& rel,
                                   const std::string& path, const content::Descriptor& d);

// Receives a note for the one who asked: a line ending in "\n".
using noteFn = std::function<void(const std::string&)>;

// Stages every entry of the tree whose blob is below `root` and sound; gives how many. Entries
// whose blobs are missing or damaged are noted (their paths shown through the view) and left
// behind.
Result<std::size_t> carryTree(Disk& disk, const std::string& root, outFolder& out,
                              const content::Tree& tree, const noteFn& note,
                              const walkView& view = {});

}  // namespace vask::library
