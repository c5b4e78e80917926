#pragma once

#include <memory>
#include <string>
#include <vector>

namespace util {

// An error value. Empty means "no error". Fixed kinds are made once with New and
// compared by identity; Wrap and Join keep their members testable with Is.
class Error {
 public:
  Error() = default;

  // A new fixed kind with its own identity.
  static Error New(std::string text);
  // An error with an arbitrary text that wraps the given errors (Go's fmt.Errorf with %w).
  static Error Wrapf(std::string text, std::vector<Error> wrapped);

  explicit operator bool() const { return impl_ != nullptr; }
  bool Empty() const { return impl_ == nullptr; }
  // The error's message; "" for no error.
  const std::string& Text() const;
  // True when this error is target, or wraps or joins it at any depth.
  bool Is(const Error& target) const;
  // The errors this one wraps or joins, in order.
  const std::vector<Error>& Unwrap() const;

  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  struct Impl {
    std::string text;
    std::vector<Error> wrapped;
  };
  std::shared_ptr<const Impl> impl_;
};

// "fixed: cause"; Is matches both. An empty cause gives fixed itself.
Error Wrap(const Error& fixed, const Error& cause);
// "prefix" followed by the cause's text; Is matches the cause.
Error WrapPrefix(const std::string& prefix, const Error& cause);
// The non-empty members, one per line; no members gives no error.
Error Join(std::vector<Error> errs);

}  // namespace util
