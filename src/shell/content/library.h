// Where a ledger's blobs live in the session's content library. The blobs themselves are
// stored, read and carried out by the library package (library/blobs.h, library/out.h).
#pragma once

#include <string>

#include "base/error.h"
#include "frame/frame.h"
#include "shell/session.h"

namespace vask::shell {

// The folder of the ledger's blobs: <library>/vask/<anchor in 64 hex digits>, made (0700)
// when missing. Refuses a session without a library, and a library that is (after links are
// resolved) the ledgers folder or below it, or a carrier folder or below one.
Result<std::string> contentRoot(session& s, const frame::ID& anchor);

}  // namespace vask::shell
