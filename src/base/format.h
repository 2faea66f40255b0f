// printf-style formatting with the verbs the messages use:
//   %s text, %d decimal, %v ordinary text form (an error's text), %q quoted (see Quote),
//   %x/%X hexadecimal of a number, bytes or text, %w a wrapped error's text, %c a rune,
//   %% a percent sign; flags "-" and "0" and a width (%02x, %04X, %-10s); %[n]s picks
//   argument n (1-based).
// Errorf makes an Error whose cause is the argument formatted with %w.
#pragma once

#include <array>
#include <concepts>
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

struct Formatted {
  std::string text;
  const Error* wrapped = nullptr;
};

Formatted FormatArgs(std::string_view fmt, std::span<const FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  std::array<FmtArg, sizeof...(A)> a{ToFmtArg(args)...};
  return FormatArgs(fmt, a).text;
}

template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
  std::array<FmtArg, sizeof...(A)> a{ToFmtArg(args)...};
  Formatted f = FormatArgs(fmt, a);
  if (f.wrapped != nullptr) return Error::Wrapped(std::move(f.text), *f.wrapped);
  return Error::New(std::move(f.text));
}

// Wrap is Errorf by another name, for formats that carry a %w.
template <class... A>
Error Wrap(std::string_view fmt, const A&... args) {
  return Errorf(fmt, args...);
}

template <class... A>
std::unexpected<Error> Failf(std::string_view fmt, const A&... args) {
  return Fail(Errorf(fmt, args...));
}

}  // namespace vask
