// Errors are values: an immutable chain of nodes, each with a text, an optional cause, an
// optional errno and an identity. Sentinels are made once and compared by identity, never by
// text; the errno of a failed system call stays in the chain as data (Errno).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace vask {

class Error {
 public:
  Error() : Error(std::string("unknown error")) {}
  // Copies only: a moved-from error would hold no node, and every error must stay readable.
  Error(const Error&) = default;
  Error& operator=(const Error&) = default;

  // A fixed error value; each call makes a new identity.
  static Error Sentinel(std::string text) { return Error(std::move(text)); }
  // A plain error with no cause.
  static Error New(std::string text) { return Error(std::move(text)); }
  // An error whose full text is `text` and which stays identifiable as `cause`.
  static Error Wrapped(std::string text, const Error& cause) {
    Error e(std::move(text));
    std::const_pointer_cast<Node>(e.node_)->cause = cause.node_;
    return e;
  }
  // An error from a failed system call: `text` in full, errno `code` kept as data, and (when
  // given) identifiable as `cause`.
  static Error FromErrno(std::string text, int code, const Error* cause = nullptr) {
    Error e(std::move(text));
    auto n = std::const_pointer_cast<Node>(e.node_);
    n->code = code;
    if (cause != nullptr) n->cause = cause->node_;
    return e;
  }

  const std::string& Text() const { return node_->text; }
  bool HasCause() const { return node_->cause != nullptr; }
  // The wrapped error; an error that wraps none is its own cause.
  Error Cause() const { return node_->cause != nullptr ? Error(node_->cause) : *this; }
  // The errno of the nearest failed system call in the chain, or 0 when there is none.
  int Errno() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n->code != 0) return n->code;
    }
    return 0;
  }

  // True when this error is `target` or wraps it at any depth.
  bool Is(const Error& target) const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n == target.node_.get()) return true;
    }
    return false;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    int code = 0;
  };
  explicit Error(std::string text)
      : node_(std::make_shared<Node>(Node{std::move(text), nullptr, 0})) {}
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// A value or an error. It cannot be dropped by accident: ignoring a returned Result is a
// compile error (the build turns -Wunused-result into an error); say (void) where dropping
// one is meant.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace vask

#define VASK_CAT_(a, b) a##b
#define VASK_CAT(a, b) VASK_CAT_(a, b)

// VASK_TRY(auto x, Expr()); — declares x from a Result, or returns its error.
#define VASK_TRY(decl, expr)                                             \
  auto VASK_CAT(vask_r_, __LINE__) = (expr);                             \
  if (!VASK_CAT(vask_r_, __LINE__))                                      \
    return ::vask::Fail(std::move(VASK_CAT(vask_r_, __LINE__).error())); \
  decl = std::move(*VASK_CAT(vask_r_, __LINE__))

// VASK_CHECK(Expr()); — returns the error of a Status (or any Result).
#define VASK_CHECK(expr)                                           \
  do {                                                             \
    auto vask_s_ = (expr);                                         \
    if (!vask_s_) return ::vask::Fail(std::move(vask_s_.error())); \
  } while (0)
