// One sentence said to a session as the line surface says it: the reply, or "no — " and the
// error, for the shell's tests.
#pragma once

#include <string>
#include <string_view>

#include "shell/grammar.h"
#include "shell/ops.h"
#include "shell/session.h"

namespace vask::shell::testing {

inline std::string sayTo(session& s, std::string_view line) {
  auto r = parse(line);
  if (!r) return "no — " + r.error().Text();
  auto reply = execute(s, *r);
  if (!reply) return "no — " + reply.error().Text();
  return *reply;
}

}  // namespace vask::shell::testing
