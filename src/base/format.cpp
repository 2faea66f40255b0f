/*
 * Expands a printf-style format into text. FormatArgs walks the format byte by byte and copies
 * literal text as it goes. For each verb it reads the flags, an optional [n] argument index and a
 * width into a Spec, then passes the chosen argument to Render. Render builds the output from the
 * argument's variant alternative and the verb, and Padded then applies the width. Problems appear
 * as markers such as %!(NOVERB) inside the text, and the first error given to %w is returned
 * beside the text.
 */
#include "base/format.h"

#include <fmt/format.h>

namespace vask {
namespace {

struct Spec {
  bool left = false;
  bool zero = false;
  int width = 0;
};

// Left alignment pads with spaces on the right. Zero fill applies only to numeric output and goes
// after a leading sign: "-5" under %04d has fill 2, inserted at index 1, giving "-005". Text is
// never zero-filled.
std::string Padded(std::string s, const Spec& sp, bool numeric) {
  // Width counts bytes; the messages only pad ASCII.
  if (sp.width <= 0 || static_cast<int>(s.size()) >= sp.width) return s;
  std::size_t fill = sp.width - s.size();
  if (sp.left) return s + std::string(fill, ' ');
  if (sp.zero && numeric) {
    std::size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    s.insert(at, std::string(fill, '0'));
    return s;
  }
  return std::string(fill, ' ') + s;
}

std::string HexOf(std::uint64_t v, bool upper) {
  return upper ? fmt::format("{:X}", v) : fmt::format("{:x}", v);
}

// Only a to f are raised, so other letters in the input stay as they are.
std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 0x20);
  }
  return s;
}

std::string Render(char verb, const FmtArg& arg, const Spec& sp, const Error** wrapped) {
  bool numeric = false;
  std::string out = std::visit(
      [&](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string_view> || std::is_same_v<V, std::string>) {
          std::string_view s(v);
          switch (verb) {
            case 'q':
              return Quote(s);
            case 'x':
              return Hex(AsBytes(s));
            case 'X':
              return Upper(Hex(AsBytes(s)));
            case 's':
            case 'v':
              return std::string(s);
            default:
              // An unknown verb does not fail: it leaves a marker in the text, such as
              // %!t(string=abc).
              return fmt::format("%!{}(string={})", verb, s);
          }
        } else if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, std::uint64_t>) {
          numeric = true;
          switch (verb) {
            case 'd':
            case 'v':
              return fmt::format("{}", v);
            case 'x':
            case 'X':
              if constexpr (std::is_same_v<V, std::int64_t>) {
                if (v < 0) {
                  std::string neg(1, '-');
                  // Negating v+1 and adding 1 after the cast keeps INT64_MIN from overflowing. For
                  // example, -255 gives 254, then 255, which prints as "-ff".
                  neg += HexOf(static_cast<std::uint64_t>(-(v + 1)) + 1, verb == 'X');
                  return neg;
                }
              }
              return HexOf(static_cast<std::uint64_t>(v), verb == 'X');
            case 'c': {
              std::string r;
              AppendRune(r, static_cast<char32_t>(v));
              return r;
            }
            default:
              return fmt::format("%!{}(int={})", verb, v);
          }
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, const Error*>) {
          // Only the first %w error is kept; later %w arguments still print their text.
          if (verb == 'w' && *wrapped == nullptr) *wrapped = v;
          if (verb == 'q') return Quote(v->Text());
          return v->Text();
        } else if constexpr (std::is_same_v<V, FmtBytes>) {
          switch (verb) {
            case 'x':
              return Hex(v.b);
            case 'X':
              return Upper(Hex(v.b));
            case 'q':
              return Quote(AsString(v.b));
            default:
              return AsString(v.b);
          }
        } else if constexpr (std::is_same_v<V, FmtRune>) {
          // A rune counts as numeric for every verb except c and q, so %04x zero-fills a code
          // point while %c and %q pad with spaces.
          numeric = verb != 'c' && verb != 'q';
          switch (verb) {
            case 'x':
              return HexOf(v.r, false);
            case 'X':
              return HexOf(v.r, true);
            case 'd':
              return fmt::format("{}", static_cast<std::uint32_t>(v.r));
            default: {
              std::string r;
              AppendRune(r, v.r);
              return verb == 'q' ? Quote(r) : r;
            }
          }
        }
      },
      arg);
  return Padded(std::move(out), sp, numeric);
}

}  // namespace

Formatted FormatArgs(std::string_view f, std::span<const FmtArg> args) {
  Formatted res;
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    if (c != '%') {
      res.text.push_back(c);
      ++i;
      continue;
    }
    ++i;
    if (i >= f.size()) {
      res.text += "%!(NOVERB)";
      break;
    }
    if (f[i] == '%') {
      res.text.push_back('%');
      ++i;
      continue;
    }
    Spec sp;
    // The '+' and ' ' flags are accepted and skipped; only '-' and '0' change the Spec.
    while (i < f.size() && (f[i] == '-' || f[i] == '0' || f[i] == '+' || f[i] == ' ')) {
      if (f[i] == '-') sp.left = true;
      if (f[i] == '0') sp.zero = true;
      ++i;
    }
    if (i < f.size() && f[i] == '[') {
      std::size_t close = f.find(']', i);
      if (close != std::string_view::npos) {
        int n = 0;
        // %[2]s sets next to 1, and later verbs without an index read the arguments after it. An
        // empty or zero index goes back to the first argument.
        for (std::size_t k = i + 1; k < close; ++k) n = n * 10 + (f[k] - '0');
        next = n > 0 ? static_cast<std::size_t>(n - 1) : 0;
        i = close + 1;
      }
    }
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
      sp.width = sp.width * 10 + (f[i] - '0');
      ++i;
    }
    if (i >= f.size()) {
      res.text += "%!(NOVERB)";
      break;
    }
    char verb = f[i++];
    // The verb is still consumed, so parsing carries on after the MISSING marker.
    if (next >= args.size()) {
      res.text += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    res.text += Render(verb, args[next++], sp, &res.wrapped);
  }
  return res;
}

}  // namespace vask
