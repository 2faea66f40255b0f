// Fuzzes the sentence grammar: any line either is no sentence or gives a request whose
// captures come from the line, and the verdict does not depend on the case of ASCII letters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/grammar.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool hasBlank(std::string_view s) {
  return s.find(' ') != std::string_view::npos || s.find('\t') != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto r = vask::shell::parse(line);
  auto folded = vask::shell::parse(vask::shell::foldFrame(line));
  // Fixed words compare without case, so lowering every ASCII letter keeps the verdict.
  require(r.has_value() == folded.has_value());
  if (!r) {
    require(vask::Is(r.error(), vask::shell::errNotSentence));
    return 0;
  }
  require(folded->op == r->op);
  require(r->sentence == line);
  require(!vask::shell::nameOf(r->op).empty());
  // Every capture is a piece of the line; the one-word slots hold no blank.
  for (const std::string* f : {&r->name, &r->address, &r->text, &r->path, &r->who, &r->id}) {
    require(line.find(*f) != std::string_view::npos);
  }
  for (const std::string* f : {&r->name, &r->address, &r->who, &r->id}) require(!hasBlank(*f));
  if (r->op == vask::shell::Op::write) require(r->address.find(':') == std::string::npos && !r->address.empty());
  // The same line parses the same way again.
  auto again = vask::shell::parse(r->sentence);
  require(again.has_value() && *again == *r);
  return 0;
}
