// Owners for handles from C libraries (OpenSSL, GLib, libsecret, Xlib, ...): a unique_ptr whose
// deleter is the library's own free function, so no code frees a C handle by hand. The free
// function must have external linkage: a static inline one (GStreamer's unrefs) would give the
// handle type a different identity in each file that names it.
#pragma once

#include <memory>

namespace ombrel {

template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* handle) const noexcept {
    if (handle) Free(handle);
  }
};

template <typename T, auto Free>
using CHandle = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace ombrel
