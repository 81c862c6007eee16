// Owners for GStreamer and GLib handles, so that no logic code calls unref by hand.
// GstRef holds one reference to a GObject-derived object (elements, pads, channels).
#pragma once

#include <gst/gst.h>

#include <memory>
#include <utility>

namespace ombrel::gst {

template <typename T>
class GstRef {
 public:
  GstRef() = default;
  // Takes over a reference the caller owns (a "transfer full" return value).
  static GstRef adopt(T* object) {
    GstRef r;
    r.object_ = object;
    return r;
  }
  // Adds a reference of its own (a "transfer none" value).
  static GstRef retain(T* object) {
    if (object) g_object_ref(object);
    return adopt(object);
  }
  GstRef(const GstRef& other) : object_(other.object_) {
    if (object_) g_object_ref(object_);
  }
  GstRef(GstRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GstRef& operator=(GstRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GstRef() {
    if (object_) g_object_unref(object_);
  }

  [[nodiscard]] T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  void reset() { GstRef().swap(*this); }
  void swap(GstRef& other) noexcept { std::swap(object_, other.object_); }

 private:
  T* object_ = nullptr;
};

struct CapsDeleter {
  void operator()(GstCaps* c) const { gst_caps_unref(c); }
};
using CapsPtr = std::unique_ptr<GstCaps, CapsDeleter>;

struct StructureDeleter {
  void operator()(GstStructure* s) const { gst_structure_free(s); }
};
using StructurePtr = std::unique_ptr<GstStructure, StructureDeleter>;

struct BufferDeleter {
  void operator()(GstBuffer* b) const { gst_buffer_unref(b); }
};
using BufferPtr = std::unique_ptr<GstBuffer, BufferDeleter>;

struct MessageDeleter {
  void operator()(GstMessage* m) const { gst_message_unref(m); }
};
using MessagePtr = std::unique_ptr<GstMessage, MessageDeleter>;

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct ErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

}  // namespace ombrel::gst
