#include "shell/reply.h"

#include "base/format.h"

namespace vask::shell {

std::string countOf(std::int64_t n, std::string_view noun) {
  if (n == 1) return Sprintf("1 %s", noun);
  return Sprintf("%d %ss", n, noun);
}

}  // namespace vask::shell
