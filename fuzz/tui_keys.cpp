// The bytes a terminal sends: decoding always makes progress once the escape time-out has
// passed, never uses more than it was given, gives only whole valid characters as typed text,
// and the keys it gives keep the screen's typed text valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "tui/keys.h"

using namespace vask;
using namespace vask::tui;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string pending(reinterpret_cast<const char*>(data), size);
  sayFunc say = [](const std::string& t) -> Result<said> {
    if (!ValidUTF8(t)) std::abort();
    return said{t, false};
  };
  screenState state;
  bool late = false;
  while (!pending.empty()) {
    decoded d = decode(pending, late);
    if (d.used > pending.size()) std::abort();
    if (d.used == 0) {
      if (late) std::abort();  // once late, every byte is taken
      late = true;
      continue;
    }
    if (d.key.kind == keyRune) {
      if (d.key.text.size() != d.used || !ValidUTF8(d.key.text)) std::abort();
    } else if (!d.key.text.empty()) {
      std::abort();
    }
    pending.erase(0, d.used);
    late = false;
    stepped st = step(std::move(state), d.key, say);
    state = std::move(st.state);
    if (!ValidUTF8(state.input) || !ValidUTF8(state.query)) std::abort();
    if (state.view < 0 || state.view > 2) std::abort();
  }
  return 0;
}
