// The vault gate's path functions that the command line also uses.
#pragma once

#include <string>

#include "base/error.h"

namespace vask::shell {

// The path made absolute and cleaned. "~" alone or a leading "~/" stands for the home
// folder; "~name" is left as it is.
Result<std::string> absolute(const std::string& path);

// The seats folder of a vault: the -mount value when given, else the vault's "Mount" folder
// when there is one, else empty (no seats).
std::string seatsFor(const std::string& vault, const std::string& mount);

}  // namespace vask::shell
