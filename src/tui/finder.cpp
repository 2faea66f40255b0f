#include "tui/finder.h"

#include <algorithm>
#include <string>

#include "base/format.h"
#include "base/text.h"
#include "tui/sentences.h"

namespace vask::tui {

std::vector<int> matching(std::string_view query) {
  std::string q = AsciiLower(TrimSpace(query));
  std::vector<int> out;
  for (std::size_t i = 0; i < Sentences.size(); ++i) {
    if (!q.empty()) {
      std::string hay = AsciiLower(Sentences[i].Say);
      hay += " ";
      hay += AsciiLower(Sentences[i].Does);
      if (hay.find(q) == std::string::npos) continue;
    }
    out.push_back(static_cast<int>(i));
  }
  return out;
}

int highlighted(int chosen, int count) { return std::clamp(chosen, 0, std::max(count - 1, 0)); }

std::vector<line> menuBody(const screenState& state, int h) {
  std::vector<int> m = matching(state.query);
  const int n = static_cast<int>(m.size());
  std::vector<line> out;
  out.push_back(
      line{{s("FIND  ", roleMuted),
            sb(state.query.empty() ? "type a verb to find a sentence" : state.query, roleWaiting),
            sb("█", roleWaiting)}});
  out.push_back(line{{sb(Sprintf("%d", n), roleLineage),
                      s(Sprintf(" of %d sentences  ·  8 verbs", Sentences.size()), roleMuted)}});
  if (m.empty()) {
    out.push_back(text(""));
    out.push_back(line{{sb("NO SENTENCE", roleCaution), s(" uses those words.", rolePlain)}});
    return fit(std::move(out), h);
  }
  const int d = highlighted(state.chosen, n);
  const int k = std::max((h - 2) / 2, 1);
  int first = d < k ? 0 : d - k + 1;
  if (first + k > n) first = std::max(n - k, 0);
  for (int j = first; j < std::min(first + k, n); ++j) {
    const Sentence& r = Sentences[static_cast<std::size_t>(m[static_cast<std::size_t>(j)])];
    if (j == d) {
      out.push_back(strong("▸ " + std::string(r.Say), r.Role));
    } else {
      out.push_back(strong("  " + std::string(r.Say), roleMuted));
    }
    out.push_back(tint("  " + std::string(r.Does), roleMuted));
  }
  return fit(std::move(out), h);
}

Role replyRole(bool failed) { return failed ? roleCaution : roleSettled; }

std::vector<line> replyBody(const screenState& state, int limit) {
  std::vector<line> out;
  const int total = static_cast<int>(state.reply.size());
  for (int i = 0; i < total && i < limit; ++i) {
    if (i + 1 == limit && total > limit) {
      out.push_back(tint("… " + countOf(total - limit + 1, "more line"), roleMuted));
      break;
    }
    out.push_back(tint(state.reply[static_cast<std::size_t>(i)], replyRole(state.replyFailed)));
  }
  return out;
}

line promptLine(const screenState& state, int w) {
  line out{{sb("› ", roleAccent)}};
  if (state.finding) {
    out.spans.push_back(s("/" + state.query, roleWaiting));
  } else if (!state.input.empty()) {
    out.spans.push_back(s(state.input, rolePlain));
  } else {
    out.spans.push_back(s("say a sentence, or / for the list", roleMuted));
  }
  out.spans.push_back(sb("█", roleWaiting));
  return out.truncate(w);
}

line hints(const screenState& state, int w) {
  const bool wide = w >= 48;
  line out;
  if (state.finding) {
    out = wide ? line{{s("  type to find", roleMuted), s("   ↑↓ move", roleLineage),
                       s("   enter choose", roleSettled), s("   esc close", roleMuted)}}
               : line{{s("  type to find", roleMuted), s("  ↑↓", roleLineage),
                       s("  enter", roleSettled), s("  esc", roleMuted)}};
  } else {
    out = wide ? line{{s("  tab or ←→ view", roleMuted), s("   / sentences", roleAccent),
                       s("   1–3 jump", roleMuted), s("   \"go\" leaves", roleMuted)}}
               : line{{s("  tab view", roleMuted), s("  / sentences", roleAccent),
                       s("  go leaves", roleMuted)}};
  }
  return out.truncate(w);
}

}  // namespace vask::tui
