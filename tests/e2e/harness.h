// The end-to-end tests' names for the shared test support (tests/support): running the built
// vask-shell as a child process and a temporary folder.
#pragma once

#include "support/run.h"
#include "support/tempdir.h"

namespace vask::e2e {

using support::Command;
using support::kShell;
using support::Outcome;
using support::run;
using support::TempDir;

}  // namespace vask::e2e
