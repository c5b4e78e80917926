/*
 * Builds immutable error values as shared nodes, each holding a text and the errors beneath it.
 * Copies of an error share its node, and two errors are equal when they point at the same one.
 * Wrap, WrapPrefix and Join build their trees through Wrapf, and Is searches them depth first.
 */
#include "pkg/util/error.h"

namespace util {

namespace {
const std::string kEmpty;
const std::vector<Error> kNone;
}  // namespace

Error Error::New(std::string text) {
  Error e;
  e.impl_ = std::make_shared<const Impl>(Impl{std::move(text), {}});
  return e;
}

Error Error::Wrapf(std::string text, std::vector<Error> wrapped) {
  std::vector<Error> kept;
  for (auto& w : wrapped) {
    if (w) kept.push_back(std::move(w));
  }
  Error e;
  e.impl_ = std::make_shared<const Impl>(Impl{std::move(text), std::move(kept)});
  return e;
}

const std::string& Error::Text() const { return impl_ ? impl_->text : kEmpty; }

const std::vector<Error>& Error::Unwrap() const { return impl_ ? impl_->wrapped : kNone; }

bool Error::Is(const Error& target) const {
  // When either side is empty, only two empty errors match, so an empty target is never found
  // inside a real error.
  if (!impl_ || !target.impl_) return impl_ == target.impl_;
  if (impl_ == target.impl_) return true;
  for (const auto& w : impl_->wrapped) {
    if (w.Is(target)) return true;
  }
  return false;
}

Error Wrap(const Error& fixed, const Error& cause) {
  if (!cause) return fixed;
  if (!fixed) return cause;
  return Error::Wrapf(fixed.Text() + ": " + cause.Text(), {fixed, cause});
}

Error WrapPrefix(const std::string& prefix, const Error& cause) {
  if (!cause) return Error::New(prefix);
  return Error::Wrapf(prefix + cause.Text(), {cause});
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  std::string text;
  for (auto& e : errs) {
    if (!e) continue;
    // Tests kept rather than text, so a first member with an empty text still gets its separator.
    if (!kept.empty()) text += '\n';
    text += e.Text();
    kept.push_back(std::move(e));
  }
  if (kept.empty()) return {};
  return Error::Wrapf(std::move(text), std::move(kept));
}

}  // namespace util
