/*
 * Encodes a master key and a set of named secret keys as one compact JSON object,
 * {"master":"…","secrets":{"name":"…"}}, with every key in padded Base64, and decodes such text
 * back. EncodeBlock computes the exact text size first, using the same frameSize and entrySize
 * arithmetic that BlockSize exposes, then writes into a crypto::Secret buffer of that size.
 * DecodeBlock reads with a small strict reader that works on the bytes in place and unescapes a
 * string only when it holds escapes, decoding Base64 straight into crypto::Secret values. Any
 * fault in decoding gives nullopt, without a reason.
 */
#include "carrier/block.h"

#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/text.h"

namespace vask::carrier {
namespace {

// Padded Base64 length: 32 bytes give (32 + 2) / 3 * 4 = 44 characters, and 0 bytes give 0.
std::size_t b64Size(std::size_t n) { return (n + 2) / 3 * 4; }

// Writes the Base64 of b at out, which has room for b64Size(b.size()) characters.
void putBase64(std::span<const std::uint8_t> b, std::uint8_t* out) {
  std::size_t i = 0;
  // Each whole three-byte group becomes four characters of six bits each, high bits first.
  for (; i + 3 <= b.size(); i += 3) {
    std::uint32_t v = b[i] << 16 | b[i + 1] << 8 | b[i + 2];
    *out++ = kBase64Alphabet[v >> 18];
    *out++ = kBase64Alphabet[(v >> 12) & 63];
    *out++ = kBase64Alphabet[(v >> 6) & 63];
    *out++ = kBase64Alphabet[v & 63];
  }
  // A one- or two-byte tail is filled with "=" to four characters; the single byte 0x41 becomes
  // "QQ==".
  if (b.size() - i == 1) {
    std::uint32_t v = b[i] << 16;
    *out++ = kBase64Alphabet[v >> 18];
    *out++ = kBase64Alphabet[(v >> 12) & 63];
    *out++ = '=';
    *out++ = '=';
  } else if (b.size() - i == 2) {
    std::uint32_t v = b[i] << 16 | b[i + 1] << 8;
    *out++ = kBase64Alphabet[v >> 18];
    *out++ = kBase64Alphabet[(v >> 12) & 63];
    *out++ = kBase64Alphabet[(v >> 6) & 63];
    *out++ = '=';
  }
}

// Standard Base64 with "=" filling the last group, strictly (no other characters, no bits set
// past the end), decoded straight into a secret.
std::optional<crypto::Secret> secretFromBase64(std::span<const std::uint8_t> s) {
  // Only whole four-character groups are accepted, so unpadded text fails. The pad count comes
  // from the last one or two characters, fixing the size before decoding: "QQ==" gives 4 / 4 * 3 -
  // 2 = 1 byte. Empty text gives an empty secret.
  if (s.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!s.empty() && s[s.size() - 1] == '=') pad = s[s.size() - 2] == '=' ? 2 : 1;
  crypto::Secret out(s.size() / 4 * 3 - pad);
  std::size_t o = 0;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    std::uint32_t w = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int v = 0;
      // "=" is accepted only in the pad positions of the last group; every other character must be
      // one Base64Digit accepts.
      if (last && k >= 4 - pad) {
        if (s[i + k] != '=') return std::nullopt;
      } else if ((v = Base64Digit(s[i + k])) < 0) {
        return std::nullopt;
      }
      w = w << 6 | static_cast<std::uint32_t>(v);
    }
    // Bits past the end must be zero, so each byte string has one encoding: "QQ==" decodes to
    // 0x41, while "QR==" sets a spare bit and is refused.
    if (last && pad == 2 && (w & 0xFFFF) != 0) return std::nullopt;
    if (last && pad == 1 && (w & 0xFF) != 0) return std::nullopt;
    const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(w >> 16),
                                   static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)};
    // The last group yields 3 - pad bytes, which with the earlier groups fills the secret exactly.
    const std::size_t n = last ? 3 - pad : 3;
    std::memcpy(out.data() + o, bytes, n);
    o += n;
  }
  return out;
}

// A strict reader of JSON text that looks at the bytes where they lie.
class reader {
 public:
  explicit reader(std::span<const std::uint8_t> s) : s_(s) {}

  void space() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  // Skips whitespace first, so every token test allows whitespace before it; at itself consumes
  // nothing.
  bool at(char c) {
    space();
    return i_ < s_.size() && s_[i_] == static_cast<std::uint8_t>(c);
  }
  bool take(char c) {
    if (!at(c)) return false;
    ++i_;
    return true;
  }
  bool end() {
    space();
    return i_ == s_.size();
  }

  // A string: what lies between its quotes, checked (escapes well formed, no raw control
  // characters, valid UTF-8), and whether it holds escapes.
  bool string(std::span<const std::uint8_t>& raw, bool& escaped) {
    // raw becomes the bytes between the quotes with escapes still in place; this only checks them.
    if (!take('"')) return false;
    const std::size_t start = i_;
    escaped = false;
    while (i_ < s_.size() && s_[i_] != '"') {
      std::uint8_t c = s_[i_];
      if (c < 0x20) return false;
      if (c != '\\') {
        ++i_;
        continue;
      }
      escaped = true;
      if (++i_ >= s_.size()) return false;
      c = s_[i_++];
      if (c == 'u') {
        if (i_ + 4 > s_.size()) return false;
        for (int k = 0; k < 4; ++k) {
          if (!std::isxdigit(s_[i_ + k])) return false;
        }
        i_ += 4;
      } else if (std::strchr("\"\\/bfnrt", c) == nullptr || c == 0) {
        return false;
      }
    }
    if (i_ >= s_.size()) return false;
    raw = s_.subspan(start, i_ - start);
    ++i_;
    // UTF-8 is checked on the content with escapes in place; escapes are ASCII, so this covers
    // every literal byte.
    return ValidUTF8({reinterpret_cast<const char*>(raw.data()), raw.size()});
  }

  // Any value, passed over.
  bool skip(int depth = 0) {
    // Passes over one value of any kind, checking its syntax and keeping nothing; nesting past 64
    // levels is refused to bound the recursion. DecodeBlock uses it for members it does not know.
    if (depth > 64) return false;
    space();
    if (i_ >= s_.size()) return false;
    const std::uint8_t c = s_[i_];
    std::span<const std::uint8_t> raw;
    bool escaped = false;
    if (c == '"') return string(raw, escaped);
    if (c == '{') {
      ++i_;
      if (take('}')) return true;
      do {
        // A member needs a string name, a colon and a value; a trailing comma fails because the
        // next name read finds no quote.
        if (!string(raw, escaped) || !take(':') || !skip(depth + 1)) return false;
      } while (take(','));
      return take('}');
    }
    if (c == '[') {
      ++i_;
      if (take(']')) return true;
      do {
        if (!skip(depth + 1)) return false;
      } while (take(','));
      return take(']');
    }
    // Any other byte is tried as each literal, then as a number.
    for (std::string_view word : {"true", "false", "null"}) {
      if (literal(word)) return true;
    }
    return number();
  }

  // i_ never passes s_.size(), so the subtraction cannot wrap, and the word is consumed only when
  // it matches in full.
  bool literal(std::string_view word) {
    space();
    if (s_.size() - i_ < word.size() ||
        std::memcmp(s_.data() + i_, word.data(), word.size()) != 0) {
      return false;
    }
    i_ += word.size();
    return true;
  }

 private:
  bool digits() {
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }
  // In "01" only "0" is taken; the "1" then fails at the caller's next token test.
  bool number() {
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  std::span<const std::uint8_t> s_;
  std::size_t i_ = 0;
};

// Called only on bytes that string has already checked with isxdigit, so anything that is neither
// a digit nor a lowercase letter is an uppercase A to F.
int hexValue(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The text of a checked string's content with its escapes undone, written at out (which has
// room for raw.size() bytes: no escape is shorter than what it stands for). Gives the length,
// or nullopt for a lone surrogate.
std::optional<std::size_t> unescape(std::span<const std::uint8_t> raw, std::uint8_t* out) {
  std::size_t o = 0;
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(hexValue(raw[at]) << 12 | hexValue(raw[at + 1]) << 8 |
                                      hexValue(raw[at + 2]) << 4 | hexValue(raw[at + 3]));
  };
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] != '\\') {
      out[o++] = raw[i++];
      continue;
    }
    const std::uint8_t c = raw[i + 1];
    i += 2;
    if (c != 'u') {
      // Maps the escape letter by its position in the two parallel strings: "n" is index 5 of
      // from, and index 5 of to is a line feed.
      static constexpr std::string_view from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
      out[o++] = static_cast<std::uint8_t>(to[from.find(static_cast<char>(c))]);
      continue;
    }
    std::uint32_t cp = u16(i);
    i += 4;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 6 > raw.size() || raw[i] != '\\' || raw[i + 1] != 'u') return std::nullopt;
      std::uint32_t lo = u16(i + 2);
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
      i += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    // One to four UTF-8 bytes come from an escape of six, or twelve for a pair, so the output
    // never overtakes the input.
    if (cp < 0x80) {
      out[o++] = static_cast<std::uint8_t>(cp);
    } else if (cp < 0x800) {
      out[o++] = static_cast<std::uint8_t>(0xC0 | cp >> 6);
      out[o++] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out[o++] = static_cast<std::uint8_t>(0xE0 | cp >> 12);
      out[o++] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      out[o++] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    } else {
      out[o++] = static_cast<std::uint8_t>(0xF0 | cp >> 18);
      out[o++] = static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F));
      out[o++] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      out[o++] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    }
  }
  return o;
}

// A key in Base64 from a string's content: read where it lies, or, when it holds escapes,
// from its unescaped text in secure memory.
std::optional<crypto::Secret> keyFrom(std::span<const std::uint8_t> raw, bool escaped) {
  // Content without escapes is decoded where it lies; escaped content is unescaped into a
  // crypto::Secret of the raw length, and only its first n bytes are decoded.
  if (!escaped) return secretFromBase64(raw);
  crypto::Secret text(raw.size());
  auto n = unescape(raw, text.data());
  if (!n) return std::nullopt;
  return secretFromBase64(text.View().first(*n));
}

// A name without escapes is copied byte for byte; an escaped one is unescaped in place, cut to its
// real length and checked for UTF-8 again.
std::optional<std::string> nameFrom(std::span<const std::uint8_t> raw, bool escaped) {
  std::string name(raw.size(), '\0');
  if (!escaped) {
    std::memcpy(name.data(), raw.data(), raw.size());
    return name;
  }
  auto n = unescape(raw, reinterpret_cast<std::uint8_t*>(name.data()));
  if (!n) return std::nullopt;
  name.resize(*n);
  if (!ValidUTF8(name)) return std::nullopt;
  return name;
}

// A secret name as a JSON string, the way the JSON writer escapes it.
Result<std::string> quoted(const std::string& name) {
  // Uses the JSON library's own escaping so that BlockSize and EncodeBlock count exactly the bytes
  // that are written; dump throws on a name that is not valid UTF-8, which becomes an error naming
  // it.
  try {
    return nlohmann::json(name).dump();
  } catch (const nlohmann::json::exception&) {
    return Failf("carrier: bad secret name %q", name);
  }
}

// The closing quote of master opens kMid, so kHead (11 bytes), the master's Base64, kMid (13) and
// kTail (2) join with nothing between.
constexpr std::string_view kHead = "{\"master\":\"", kMid = "\",\"secrets\":{", kTail = "}}";

// The text's size without the secrets' entries, and one entry's: its quoted name, :"…" and the
// comma before every entry but the first.
std::size_t frameSize(std::size_t master) {
  // For a 32-byte master: 11 + 44 + 13 + 2 = 70 bytes, which is the whole text when there are no
  // secrets.
  return kHead.size() + b64Size(master) + kMid.size() + kTail.size();
}
std::size_t entrySize(std::size_t quotedName, std::size_t value, bool first) {
  // The 3 counts the colon and the value's two quotes: name "a" (3 bytes quoted) with a 32-byte
  // key takes 3 + 3 + 44 = 50, plus one for each later entry's comma.
  return quotedName + 3 + b64Size(value) + (first ? 0 : 1);
}

}  // namespace

// Gives the size EncodeBlock would allocate for these names and key sizes without needing the
// keys. The sum does not depend on order, since exactly one entry goes without a comma; a name the
// library cannot write fails here too.
Result<std::size_t> BlockSize(std::size_t master, const std::map<std::string, std::size_t>& sizes) {
  std::size_t size = frameSize(master);
  bool first = true;
  for (const auto& [name, value] : sizes) {
    VASK_TRY(std::string q, quoted(name));
    size += entrySize(q.size(), value, first);
    first = false;
  }
  return size;
}

// The first pass quotes every name and sums the exact size; the second writes into a buffer of
// that size. put and putKey write without checks, relying on that count, and names[i] pairs with
// the i-th entry because secrets is iterated the same way both times.
Result<crypto::Secret> EncodeBlock(const crypto::Secret& master, const Secrets& secrets) {
  std::vector<std::string> names;
  names.reserve(secrets.size());
  std::size_t size = frameSize(master.size());
  for (const auto& [name, value] : secrets) {
    VASK_TRY(std::string q, quoted(name));
    size += entrySize(q.size(), value.size(), names.empty());
    names.push_back(std::move(q));
  }
  crypto::Secret text(size);
  std::uint8_t* out = text.data();
  auto put = [&](std::string_view s) {
    std::memcpy(out, s.data(), s.size());
    out += s.size();
  };
  auto putKey = [&](const crypto::Secret& k) {
    putBase64(k.View(), out);
    out += b64Size(k.size());
  };
  put(kHead);
  putKey(master);
  put(kMid);
  std::size_t i = 0;
  for (const auto& [name, value] : secrets) {
    // A comma before every entry but the first, as entrySize counts it.
    if (i > 0) put(",");
    put(names[i++]);
    put(":\"");
    putKey(value);
    put("\"");
  }
  put(kTail);
  return text;
}

std::optional<sealedBlock> DecodeBlock(std::span<const std::uint8_t> text) {
  reader r(text);
  sealedBlock b;
  if (!r.take('{')) return std::nullopt;
  if (!r.take('}')) {
    do {
      std::span<const std::uint8_t> raw;
      bool escaped = false;
      if (!r.string(raw, escaped) || !r.take(':')) return std::nullopt;
      auto key = nameFrom(raw, escaped);
      if (!key) return std::nullopt;
      if (*key == "master") {
        b.master.Clear();
        // continue inside a do-while jumps to its while test, so reading resumes at the comma
        // after the member.
        if (r.literal("null")) continue;
        if (!r.string(raw, escaped)) return std::nullopt;
        auto m = keyFrom(raw, escaped);
        if (!m) return std::nullopt;
        b.master = std::move(*m);
      } else if (*key == "secrets") {
        b.secrets.clear();
        if (r.literal("null")) continue;
        if (!r.take('{')) return std::nullopt;
        if (r.take('}')) continue;
        do {
          if (!r.string(raw, escaped) || !r.take(':')) return std::nullopt;
          auto name = nameFrom(raw, escaped);
          if (!name || !r.string(raw, escaped)) return std::nullopt;
          auto value = keyFrom(raw, escaped);
          if (!value) return std::nullopt;
          // A repeated secret name keeps the last value given.
          b.secrets.insert_or_assign(std::move(*name), std::move(*value));
        } while (r.take(','));
        if (!r.take('}')) return std::nullopt;
      } else if (!r.skip()) {
        return std::nullopt;
      }
    } while (r.take(','));
    if (!r.take('}')) return std::nullopt;
  }
  // Only whitespace may follow the closing brace.
  if (!r.end()) return std::nullopt;
  return b;
}

}  // namespace vask::carrier
