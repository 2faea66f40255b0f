// Content sentences: "bring {thing} to {address}" brings a file or a folder into the content
// library and records its descriptor; "carry {address} to {path}" carries checked content out.
#pragma once

#include <string>

#include "base/error.h"
#include "shell/grammar.h"
#include "shell/session.h"

namespace vask::shell {

Result<std::string> doImport(session& s, const request& r);
Result<std::string> doCarryAddress(session& s, const request& r);

}  // namespace vask::shell
