#include "tui/keys.h"

#include <cstdint>

#include "base/text.h"
#include "tui/finder.h"
#include "tui/sentences.h"

namespace vask::tui {

namespace {

constexpr std::uint8_t kEsc = 27;

key of(int kind) { return key{kind, {}}; }

// The length of the UTF-8 sequence a lead byte begins, 0 for a byte that begins none.
std::size_t seqLen(std::uint8_t c) {
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// Whether the byte may follow lead c as the second byte of a sequence (no overlong forms,
// no surrogates, nothing above U+10FFFF).
bool goodSecond(std::uint8_t c, std::uint8_t b) {
  if (c == 0xE0) return b >= 0xA0 && b <= 0xBF;
  if (c == 0xED) return b >= 0x80 && b <= 0x9F;
  if (c == 0xF0) return b >= 0x90 && b <= 0xBF;
  if (c == 0xF4) return b >= 0x80 && b <= 0x8F;
  return (b & 0xC0) == 0x80;
}

decoded utf8(std::string_view b, bool late) {
  auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(b[i]); };
  std::uint8_t c = at(0);
  std::size_t n = seqLen(c);
  if (n == 0) return {of(keyNone), 1};
  std::size_t have = std::min(n, b.size());
  for (std::size_t i = 1; i < have; ++i) {
    bool ok = i == 1 ? goodSecond(c, at(1)) : (at(i) & 0xC0) == 0x80;
    if (!ok) return {of(keyNone), 1};
  }
  if (have < n) return late ? decoded{of(keyNone), 1} : decoded{of(keyNone), 0};
  return {key{keyRune, std::string(b.substr(0, n))}, n};
}

decoded escape(std::string_view b, bool late) {
  if (b.size() == 1) return late ? decoded{of(keyEscape), 1} : decoded{of(keyNone), 0};
  if (b[1] != '[') return {of(keyEscape), 1};
  for (std::size_t i = 2; i < b.size(); ++i) {
    auto c = static_cast<std::uint8_t>(b[i]);
    if (c < 64 || c > 126) continue;
    switch (c) {
      case 'A':
        return {of(keyUp), i + 1};
      case 'B':
        return {of(keyDown), i + 1};
      case 'C':
        return {of(keyRight), i + 1};
      case 'D':
        return {of(keyLeft), i + 1};
      default:
        return {of(keyNone), i + 1};
    }
  }
  return late ? decoded{of(keyEscape), 1} : decoded{of(keyNone), 0};
}

void closeFinder(screenState& s) {
  s.finding = false;
  s.query.clear();
  s.chosen = 0;
}

void finding(screenState& s, const key& k) {
  switch (k.kind) {
    case keyRune:
      s.query += k.text;
      s.chosen = 0;
      break;
    case keyBackspace:
      s.query = trimRune(s.query);
      s.chosen = 0;
      break;
    case keyUp:
    case keyDown: {
      int n = static_cast<int>(matching(s.query).size());
      if (n > 0) s.chosen = (s.chosen + (k.kind == keyUp ? n - 1 : 1)) % n;
      break;
    }
    case keyEnter: {
      std::vector<int> m = matching(s.query);
      if (!m.empty()) {
        const Sentence& r = Sentences[m[highlighted(s.chosen, static_cast<int>(m.size()))]];
        s.view = r.View;
        s.input = Stem(r.Say);
      }
      closeFinder(s);
      break;
    }
    case keyEscape:
      closeFinder(s);
      break;
    default:
      break;
  }
}

}  // namespace

decoded decode(std::string_view b, bool late) {
  if (b.empty()) return {of(keyNone), 0};
  auto c = static_cast<std::uint8_t>(b[0]);
  switch (c) {
    case 3:
      return {of(keyInterrupt), 1};
    case 8:
    case 127:
      return {of(keyBackspace), 1};
    case 9:
      return {of(keyTab), 1};
    case 10:
    case 13:
      return {of(keyEnter), 1};
    case kEsc:
      return escape(b, late);
    default:
      break;
  }
  if (c < 32) return {of(keyNone), 1};
  if (c < 128) return {key{keyRune, std::string(1, static_cast<char>(c))}, 1};
  return utf8(b, late);
}

stepped step(screenState state, const key& k, const sayFunc& say) {
  stepped out;
  if (k.kind == keyNone) {
    out.state = std::move(state);
    return out;
  }
  if (k.kind == keyInterrupt) {
    out.state = std::move(state);
    out.quit = true;
    return out;
  }
  screenState& s = state;
  if (s.finding) {
    finding(s, k);
    out.state = std::move(state);
    return out;
  }
  switch (k.kind) {
    case keyRune:
      if (s.input.empty() && (k.text == "1" || k.text == "2" || k.text == "3")) {
        s.view = k.text[0] - '1';
      } else if (s.input.empty() && (k.text == "/" || k.text == "?")) {
        s.finding = true;
        s.query.clear();
        s.chosen = 0;
      } else {
        s.input += k.text;
      }
      break;
    case keyBackspace:
      s.input = trimRune(s.input);
      break;
    case keyEscape:
      s.input.clear();
      s.reply.clear();
      s.replyFailed = false;
      break;
    case keyTab:
    case keyRight:
      if (s.input.empty()) s.view = (s.view + 1) % 3;
      break;
    case keyLeft:
      if (s.input.empty()) s.view = (s.view + 2) % 3;
      break;
    case keyEnter: {
      std::string t(TrimSpace(s.input));
      if (t.empty()) break;
      Result<said> r = say(t);
      s.input.clear();
      out.ran = true;
      if (!r) {
        s.reply = {"no — " + r.error().Text()};
        s.replyFailed = true;
      } else {
        s.reply = splitReply(r->reply);
        s.replyFailed = false;
        out.quit = r->quit;
      }
      break;
    }
    default:
      break;
  }
  out.state = std::move(state);
  return out;
}

std::vector<std::string> splitReply(std::string_view t) {
  while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  std::vector<std::string> out;
  if (t.empty()) return out;
  for (;;) {
    std::size_t nl = t.find('\n');
    out.emplace_back(t.substr(0, nl));
    if (nl == std::string_view::npos) break;
    t.remove_prefix(nl + 1);
  }
  return out;
}

std::string Stem(std::string_view sentence) {
  return std::string(sentence.substr(0, sentence.find('{')));
}

std::string trimRune(std::string_view t) {
  if (t.empty()) return {};
  std::size_t i = t.size() - 1;
  while (i > 0 && t.size() - i < 4 && (static_cast<std::uint8_t>(t[i]) & 0xC0) == 0x80) --i;
  std::size_t n = 0;
  DecodeRune(t, i, n);
  if (i + n != t.size()) i = t.size() - 1;  // not one whole character: drop one byte
  return std::string(t.substr(0, i));
}

}  // namespace vask::tui
