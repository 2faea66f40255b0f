/*
 * Converts between bytes and text: lowercase hex, standard Base64, UTF-8 decoding and encoding,
 * and the %q quoted form, with Unicode classes found by binary search in range tables. The parsers
 * return nullopt rather than partial output. A UTF-8 error reads as U+FFFD of size 1, which
 * callers tell apart from a real U+FFFD by its size.
 */
#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>

namespace vask {
namespace {

struct RuneRange {
  char32_t lo, hi;
};
#include "base/unicode_tables.inc"

// upper_bound finds the first range starting after r, so the table must be sorted by lo, and only
// the range before it can hold r. With ranges {0x41,0x5A} and {0x61,0x7A}, r 0x60 lands on the
// first and fails its hi.
template <std::size_t N>
bool InRanges(const RuneRange (&t)[N], char32_t r) {
  auto it = std::upper_bound(std::begin(t), std::end(t), r,
                             [](char32_t v, const RuneRange& rr) { return v < rr.lo; });
  if (it == std::begin(t)) return false;
  --it;
  return r <= it->hi;
}

constexpr char kHex[] = "0123456789abcdef";

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


}  // namespace

int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string Hex(ByteView b) {
  std::string s;
  s.reserve(b.size() * 2);
  for (std::uint8_t v : b) {
    s.push_back(kHex[v >> 4]);
    s.push_back(kHex[v & 15]);
  }
  return s;
}

// An odd length fails before any work; an empty string gives empty bytes.
std::optional<Bytes> ParseHex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  Bytes out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = HexVal(s[2 * i]), lo = HexVal(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string Base64(ByteView b) {
  std::string s;
  s.reserve((b.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    // The bytes "Man" make v 0x4d616e, whose four 6-bit digits 19, 22, 5, 46 write "TWFu".
    std::uint32_t v = b[i] << 16 | b[i + 1] << 8 | b[i + 2];
    s.push_back(kBase64Alphabet[v >> 18]);
    s.push_back(kBase64Alphabet[(v >> 12) & 63]);
    s.push_back(kBase64Alphabet[(v >> 6) & 63]);
    s.push_back(kBase64Alphabet[v & 63]);
  }
  // One leftover byte writes two digits and "==", two leftover bytes write three digits and "=".
  if (b.size() - i == 1) {
    std::uint32_t v = b[i] << 16;
    s.push_back(kBase64Alphabet[v >> 18]);
    s.push_back(kBase64Alphabet[(v >> 12) & 63]);
    s += "==";
  } else if (b.size() - i == 2) {
    std::uint32_t v = b[i] << 16 | b[i + 1] << 8;
    s.push_back(kBase64Alphabet[v >> 18]);
    s.push_back(kBase64Alphabet[(v >> 12) & 63]);
    s.push_back(kBase64Alphabet[(v >> 6) & 63]);
    s.push_back('=');
  }
  return s;
}

std::optional<Bytes> ParseBase64(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      // "=" counts as padding only in the last group's third or fourth place; anywhere else
      // Base64Digit rejects it.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = Base64Digit(c);
      if (v[k] < 0) return std::nullopt;
    }
    std::uint32_t w = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    out.push_back(static_cast<std::uint8_t>(w >> 16));
    // Padding must hide only zero bits: "QQ==" decodes to 0x41, but "QR==" leaves a bit set in the
    // low 16 and fails.
    if (pad == 2) {
      if ((w & 0xFFFF) != 0) return std::nullopt;
    } else if (pad == 1) {
      if ((w & 0xFF) != 0) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(w >> 8));
    } else {
      out.push_back(static_cast<std::uint8_t>(w >> 8));
      out.push_back(static_cast<std::uint8_t>(w));
    }
  }
  return out;
}

char32_t DecodeRune(std::string_view s, std::size_t pos, std::size_t& size) {
  // Size is set to 1 first so every error return reports one byte consumed.
  size = 1;
  if (pos >= s.size()) return kRuneError;
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[pos + i]); };
  std::uint8_t c = b(0);
  if (c < 0x80) return c;
  std::size_t n;
  char32_t r;
  char32_t min;
  // 0xC0 and 0xC1 could only start overlong two-byte forms, and lead bytes above 0xF4 would exceed
  // U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return kRuneError;
  }
  if (pos + n > s.size()) return kRuneError;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return kRuneError;
    r = r << 6 | (b(i) & 0x3F);
  }
  // Rejects overlong forms, values past U+10FFFF and surrogates. E2 82 AC builds 0x2, then 0x82,
  // then 0x20ac, which passes the 0x800 minimum.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kRuneError;
  size = n;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  // Out-of-range values and surrogates are written as U+FFFD. For 0xe9 the two bytes are 0xC0 | 3
  // = 0xc3 and 0x80 | 0x29 = 0xa9.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n;
    char32_t r = DecodeRune(s, i, n);
    // A real U+FFFD decodes with size 3, so only size 1 marks an error.
    if (r == kRuneError && n == 1) return false;
    i += n;
  }
  return true;
}

bool IsPrintable(char32_t r) { return r == U' ' || InRanges(kPrintable, r); }
bool IsZeroWidthCategory(char32_t r) { return InRanges(kZeroWidth, r); }

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n;
    char32_t r = DecodeRune(s, i, n);
    // Each byte of a bad sequence is escaped on its own as \x and two hex digits.
    if (r == kRuneError && n == 1) {
      out += fmt::format("\\x{:02x}", static_cast<std::uint8_t>(s[i]));
      i += n;
      continue;
    }
    i += n;
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case 7:
        out += "\\a";
        continue;
      case 8:
        out += "\\b";
        continue;
      case 12:
        out += "\\f";
        continue;
      case 10:
        out += "\\n";
        continue;
      case 13:
        out += "\\r";
        continue;
      case 9:
        out += "\\t";
        continue;
      case 11:
        out += "\\v";
        continue;
      default:
        break;
    }
    if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<std::uint32_t>(r));
    } else if (IsPrintable(r)) {
      AppendRune(out, r);
    } else if (r > 0xFFFF) {
      out += fmt::format("\\U{:08x}", static_cast<std::uint32_t>(r));
    } else {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(r));
    }
  }
  out.push_back('"');
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes from 0x80 up are left alone, so UTF-8 text stays valid.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  // Only these six ASCII characters count as space. The result views the caller's string and must
  // not outlive it.
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace vask
