// printf-style formatting with the verbs the messages use:
//   %s text, %d decimal, %v ordinary text form (an error's text), %q quoted (see Quote),
//   %x/%X hexadecimal of a number, bytes or text, %w a wrapped error's text, %c a rune,
//   %% a percent sign; flags "-" and "0" and a width (%02x, %04X, %-10s); %[n]s picks
//   argument n (1-based).
// Errorf makes an Error whose cause is the argument formatted with %w.
//
// The format is checked when the program is built, the way {fmt} checks its own: it must be a
// constant, every verb must have its argument and every argument its verb, the verb must be
// one of the above and fit its argument (%w an error, %d no text, %s and %q no number). A
// wrong format fails the build with one of the names in fmtcheck in the message.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace vask {

struct FmtBytes {
  ByteView b;
};
struct FmtRune {
  char32_t r;
};

using FmtArg = std::variant<std::string_view, std::int64_t, std::uint64_t, bool, const Error*,
                            FmtBytes, FmtRune, std::string>;

template <class T>
concept HasStringMethod = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

template <class T>
FmtArg ToFmtArg(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return FmtArg(v);
  } else if constexpr (std::is_same_v<D, char32_t>) {
    return FmtArg(FmtRune{v});
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return FmtArg(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<D>) {
    return FmtArg(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_same_v<D, Error>) {
    return FmtArg(&v);
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return FmtArg(std::string_view(v));
  } else if constexpr (std::is_convertible_v<const D&, ByteView>) {
    return FmtArg(FmtBytes{ByteView(v)});
  } else if constexpr (HasStringMethod<D>) {
    return FmtArg(std::string(v.String()));
  } else {
    static_assert(sizeof(D) == 0, "no format for this type");
  }
}

// What the checker knows of an argument: enough to tell which verbs fit it.
enum class FmtKind : std::uint8_t { text, number, error, other };

template <class T>
constexpr FmtKind FmtKindOf() {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool> || std::is_same_v<D, char32_t>) {
    return FmtKind::other;
  } else if constexpr (std::is_integral_v<D>) {
    return FmtKind::number;
  } else if constexpr (std::is_same_v<D, Error>) {
    return FmtKind::error;
  } else if constexpr (std::is_convertible_v<const D&, std::string_view> || HasStringMethod<D>) {
    return FmtKind::text;
  } else {
    return FmtKind::other;
  }
}

// What is wrong with a format, if anything.
enum class FmtProblem : std::uint8_t {
  none,
  missingArgument,  // a verb has no argument
  unusedArgument,   // an argument no verb reads
  unknownVerb,      // not one of s d v q x X w c %
  noVerb,           // the format ends inside a verb
  wrongKind,        // %w of a non-error, %d or %c of text, %s or %q of a number
};

// Reads the format as FormatArgs does and says what is wrong with it for arguments of these
// kinds.
constexpr FmtProblem CheckFormat(std::string_view f, std::span<const FmtKind> args) {
  std::size_t next = 0;
  std::uint64_t used = 0;
  std::size_t i = 0;
  while (i < f.size()) {
    if (f[i++] != '%') continue;
    if (i >= f.size()) return FmtProblem::noVerb;
    if (f[i] == '%') {
      ++i;
      continue;
    }
    while (i < f.size() && (f[i] == '-' || f[i] == '0' || f[i] == '+' || f[i] == ' ')) ++i;
    if (i < f.size() && f[i] == '[') {
      std::size_t close = f.find(']', i);
      if (close != std::string_view::npos) {
        std::size_t n = 0;
        for (std::size_t k = i + 1; k < close; ++k) n = n * 10 + (f[k] - '0');
        next = n > 0 ? n - 1 : 0;
        i = close + 1;
      }
    }
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
    if (i >= f.size()) return FmtProblem::noVerb;
    char verb = f[i++];
    if (std::string_view("sdvqxXwc").find(verb) == std::string_view::npos) {
      return FmtProblem::unknownVerb;
    }
    if (next >= args.size()) return FmtProblem::missingArgument;
    FmtKind k = args[next];
    if ((verb == 'w' && k != FmtKind::error) ||
        (k == FmtKind::text && (verb == 'd' || verb == 'c')) ||
        (k == FmtKind::number && (verb == 's' || verb == 'q'))) {
      return FmtProblem::wrongKind;
    }
    if (next < 64) used |= std::uint64_t{1} << next;
    ++next;
  }
  for (std::size_t a = 0; a < args.size() && a < 64; ++a) {
    if ((used & (std::uint64_t{1} << a)) == 0) return FmtProblem::unusedArgument;
  }
  return FmtProblem::none;
}

// Never defined and not constexpr: a format that the checker refuses calls one of these while
// the program is built, which stops the build with the function's name in the message.
namespace fmtcheck {
void aVerbHasNoArgument();
void anArgumentHasNoVerb();
void unknownVerb();
void theFormatEndsInsideAVerb();
void theVerbDoesNotFitItsArgument();
}  // namespace fmtcheck

// A format string checked against the types of its arguments when the program is built. It
// takes only constants: a format made at run time does not compile.
template <class... A>
class FormatString {
 public:
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  consteval FormatString(const S& s) : text_(s) {
    constexpr std::array<FmtKind, sizeof...(A)> kinds{FmtKindOf<A>()...};
    switch (CheckFormat(text_, kinds)) {
      case FmtProblem::none:
        break;
      case FmtProblem::missingArgument:
        fmtcheck::aVerbHasNoArgument();
        break;
      case FmtProblem::unusedArgument:
        fmtcheck::anArgumentHasNoVerb();
        break;
      case FmtProblem::unknownVerb:
        fmtcheck::unknownVerb();
        break;
      case FmtProblem::noVerb:
        fmtcheck::theFormatEndsInsideAVerb();
        break;
      case FmtProblem::wrongKind:
        fmtcheck::theVerbDoesNotFitItsArgument();
        break;
    }
  }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// The format parameter of the functions below: its type follows the arguments, never the
// other way round.
template <class... A>
using Fmt = FormatString<std::type_identity_t<A>...>;

struct Formatted {
  std::string text;
  const Error* wrapped = nullptr;
};

Formatted FormatArgs(std::string_view fmt, std::span<const FmtArg> args);

template <class... A>
std::string Sprintf(Fmt<A...> fmt, const A&... args) {
  std::array<FmtArg, sizeof...(A)> a{ToFmtArg(args)...};
  return FormatArgs(fmt.text(), a).text;
}

template <class... A>
Error Errorf(Fmt<A...> fmt, const A&... args) {
  std::array<FmtArg, sizeof...(A)> a{ToFmtArg(args)...};
  Formatted f = FormatArgs(fmt.text(), a);
  if (f.wrapped != nullptr) return Error::Wrapped(std::move(f.text), *f.wrapped);
  return Error::New(std::move(f.text));
}

// Wrap is Errorf by another name, for formats that carry a %w.
template <class... A>
Error Wrap(Fmt<A...> fmt, const A&... args) {
  return Errorf<A...>(fmt, args...);
}

template <class... A>
std::unexpected<Error> Failf(Fmt<A...> fmt, const A&... args) {
  return Fail(Errorf<A...>(fmt, args...));
}

}  // namespace vask
