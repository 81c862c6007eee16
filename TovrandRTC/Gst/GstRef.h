// Owners for GStreamer and GLib handles, so that no logic code calls unref by hand.
// GstRef holds one reference to a GObject-derived object (elements, pads, channels).
#pragma once

#include <gst/gst.h>

#include <memory>
#include <utility>

#include "TovrandKit/Runtime/CHandle.h"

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

// GStreamer's own unref functions for these types are static inline, which a handle type shared
// by several files cannot name (see CHandle.h).
template <typename T>
void unrefMiniObject(T* object) {
  gst_mini_object_unref(GST_MINI_OBJECT_CAST(object));
}

using CapsPtr = CHandle<GstCaps, unrefMiniObject<GstCaps>>;
using StructurePtr = CHandle<GstStructure, gst_structure_free>;
using BufferPtr = CHandle<GstBuffer, unrefMiniObject<GstBuffer>>;
using MessagePtr = CHandle<GstMessage, unrefMiniObject<GstMessage>>;
using SamplePtr = CHandle<GstSample, unrefMiniObject<GstSample>>;
using GCharPtr = CHandle<gchar, g_free>;
using ErrorPtr = CHandle<GError, g_error_free>;

}  // namespace ombrel::gst
