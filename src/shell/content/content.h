// Content sentences: "bring {thing} to {address}" brings a file or a folder into the content
// library and records its descriptor; "carry {address} to {path}" carries checked content out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "content/content.h"
#include "content/tree.h"
#include "shell/grammar.h"
#include "shell/progress.h"
#include "shell/session.h"

namespace vask::shell {

Result<std::string> doImport(session& s, const request& r);
Result<std::string> doCarryAddress(session& s, const request& r);

// Stores the bytes as a blob below the content root on the disk (written once, read back and
// verified).
Result<content::Descriptor> putBlob(Disk& disk, const std::string& root, ByteView b,
                                    std::string_view mediaType);
// Brings one plain file, streaming it, under the media type its name gives. The progress
// line, when given, shows the bytes read of the file's size.
Result<content::Descriptor> importFile(Disk& disk, const std::string& root, const std::string& path,
                                       progress* meter = nullptr);
// Brings every plain file below the folder and then the tree that lists them; gives the
// tree's descriptor. Links and special files anywhere below are refused. The progress line,
// when given, shows the files counted.
Result<content::Descriptor> importFolder(Disk& disk, const std::string& root,
                                         const std::string& folder, progress* meter = nullptr);
// The media type of a file brought alone, by the extension of its last path element.
std::string mediaTypeOf(std::string_view path);

// Carries every entry of the tree out below the destination folder; gives the number of
// files written. Entries whose blobs are missing or damaged are noted and left behind.
Result<std::size_t> exportTree(session& s, const openLedger& l, const std::string& dest,
                               const content::Tree& tree);

}  // namespace vask::shell
