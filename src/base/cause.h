// A failed call's cause as the person is told it: in words, never by the names the call was
// made on (a temporary file, a lock file).
#pragma once

#include <string>

#include "base/error.h"

namespace vask {

// The system's words for the error's errno, as every refusal that quotes the disk gives them
// ("Read-only file system"); "another process holds it locked" for errLocked; any other
// error's own text.
std::string CauseInWords(const Error& e);

// The disk's error said as `what` ("read <path>"), its errno kept; one without an errno as it
// is.
Error said(const Error& e, const std::string& what);

}  // namespace vask
