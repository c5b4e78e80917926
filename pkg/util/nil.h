#pragma once

#include <functional>
#include <memory>
#include <type_traits>

namespace util {

// True for an empty handle, or a handle wrapping a null object.
template <typename T>
bool IsNil(const std::shared_ptr<T>& p) {
  return p == nullptr;
}
template <typename T>
bool IsNil(const std::unique_ptr<T>& p) {
  return p == nullptr;
}
template <typename T>
bool IsNil(T* p) {
  return p == nullptr;
}
inline bool IsNil(std::nullptr_t) { return true; }
template <typename R, typename... A>
bool IsNil(const std::function<R(A...)>& f) {
  return !f;
}
// Values held by value are never nil.
template <typename T>
  requires(!std::is_pointer_v<T>)
bool IsNil(const T&) {
  return false;
}

}  // namespace util
