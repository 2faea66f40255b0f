// Replacing a file atomically: a reader sees the old bytes or the new, never a mix, and a
// power cut leaves one or the other.
#pragma once

#include <string>

#include "base/disk.h"
#include "base/error.h"
#include "base/temporaries.h"
#include "base/text.h"

namespace vask {

// Replaces `path` atomically: a temporary file named tmpPrefix + random suffix in the same
// folder, written, fsync'ed, renamed over the target, then the folder fsync'ed. On failure
// the old file is untouched and the temporary file removed. The file gets mode 0600. Its
// steps are kill and fail points for crash tests (base/files.h).
Status WriteFileAtomic(Disk& disk, const std::string& path, ByteView data,
                       const std::string& tmpPrefix = std::string(kTmpPrefix));
// WriteFileAtomic of the file at one name in a folder held open (`dir` is its path, for
// errors and notes): the temporary file is made, renamed and removed relative to the folder,
// never through a link, and the folder itself is flushed.
Status WriteFileAtomicIn(Disk& disk, const DiskFolder& folder, const std::string& dir,
                         const std::string& name, ByteView data,
                         const std::string& tmpPrefix = std::string(kTmpPrefix));

}  // namespace vask
