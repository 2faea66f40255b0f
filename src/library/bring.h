// Bringing files and folders from a disk into the content library: the walks that read what is
// brought and store it as blobs (library/blobs.h), on the disk they are given.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/disk.h"
#include "base/error.h"
#include "base/text.h"
#include "content/content.h"

namespace vask::library {

// How a walk shows itself to the one who asked for it. Names read from the disk reach errors
// only through `show`, which makes them safe for a terminal (empty: control characters are
// escaped as \xNN); `step` (may be empty) is told how far the walk is: `done` of `total`
// (0: not known).
struct walkView {
  std::function<std::string(std::string_view)> show;
  std::function<void(std::uint64_t done, std::uint64_t total)> step;
  std::string Show(std::string_view name) const;
};

// Stores the bytes as a blob below the content root (written once, read back and verified).
Result<content::Descriptor> putBlob(Disk& disk, const std::string& root, ByteView b,
                                    std::string_view mediaType);
// Brings one plain file, streaming it, under the media type its name gives. The view's step
// is told the bytes read of the file's size.
Result<content::Descriptor> importFile(Disk& disk, const std::string& root, const std::string& path,
                                       const walkView& view = {});
// Brings every plain file below the folder and then the tree that lists them; gives the
// tree's descriptor. Links and special files anywhere below are refused. The view's step is
// told the files counted.
Result<content::Descriptor> importFolder(Disk& disk, const std::string& root,
                                         const std::string& folder, const walkView& view = {});
// The media type of a file brought alone, by the extension of its last path element.
std::string mediaTypeOf(std::string_view path);

}  // namespace vask::library
