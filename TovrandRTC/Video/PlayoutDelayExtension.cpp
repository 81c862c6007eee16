/*
 * Packs the two 12-bit bounds into three bytes and back, and exposes them to GStreamer as a header
 * extension class whose virtual methods classInit fills in. Both registerElement and create reach
 * the class through type(), so whichever runs first registers it. Instances keep no state: write
 * puts the same zero bounds into the packet each time.
 */
#include "TovrandRTC/Video/PlayoutDelayExtension.h"

#include <gst/rtp/rtp.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace ombrel::PlayoutDelayExtension {

namespace {

// GObject casts between this and the parent type, so the parent struct must stay the first member.
struct Instance {
  GstRTPHeaderExtension parent;
};
struct Class {
  GstRTPHeaderExtensionClass parent;
};

GstRTPHeaderExtensionFlags supportedFlags(GstRTPHeaderExtension*) {
  return GST_RTP_HEADER_EXTENSION_ONE_BYTE;
}

gsize maxSize(GstRTPHeaderExtension*, const GstBuffer*) {
  return kSize;
}

gssize write(GstRTPHeaderExtension*, const GstBuffer*, GstRTPHeaderExtensionFlags, GstBuffer*,
             guint8* data, gsize size) {
  // A negative result tells GStreamer that the write failed; nothing has been written by then.
  if (size < kSize) return -1;
  const auto bytes = encode(Delay{0, 0});
  std::memcpy(data, bytes.data(), bytes.size());
  return static_cast<gssize>(bytes.size());
}

// A receiving session takes the extension too when the other end sends it; nothing to keep.
gboolean read(GstRTPHeaderExtension*, GstRTPHeaderExtensionFlags, const guint8* data, gsize size,
              GstBuffer*) {
  // The decoded value is dropped: decoding serves only as a length check, so fewer than three
  // bytes fail the read.
  return decode({data, size}).has_value();
}

void classInit(gpointer klass, gpointer) {
  auto* extension = static_cast<GstRTPHeaderExtensionClass*>(klass);
  extension->get_supported_flags = supportedFlags;
  extension->get_max_size = maxSize;
  extension->write = write;
  extension->read = read;
  gst_element_class_set_static_metadata(
      GST_ELEMENT_CLASS(klass), "Playout delay RTP header extension", GST_RTP_HDREXT_ELEMENT_CLASS,
      "Bounds the receiver's playout delay (here: none)", "Ombrel");
  gst_rtp_header_extension_class_set_uri(extension, kUri);
}

GType type() {
  // A type name can be registered only once per process; the static local guarantees that, even
  // with several threads arriving together.
  static const GType registered = g_type_register_static_simple(
      GST_TYPE_RTP_HEADER_EXTENSION, "OmbrelRTPHeaderExtensionPlayoutDelay", sizeof(Class),
      classInit, sizeof(Instance), nullptr, GTypeFlags{});
  return registered;
}

}  // namespace

std::array<std::uint8_t, kSize> encode(Delay delay) {
  // Clamping comes before packing because the shifts and casts would otherwise drop high bits:
  // 0x1000 would go out as 0 instead of 0xfff.
  const std::uint16_t min = std::min<std::uint16_t>(delay.min, 0xfff);
  const std::uint16_t max = std::min<std::uint16_t>(delay.max, 0xfff);
  // The middle byte is shared: min 0xabc and max 0x123 give 0xab, 0xc1, 0x23.
  return {static_cast<std::uint8_t>(min >> 4),
          static_cast<std::uint8_t>(((min & 0xf) << 4) | (max >> 8)),
          static_cast<std::uint8_t>(max & 0xff)};
}

std::optional<Delay> decode(std::span<const std::uint8_t> data) {
  // Bytes beyond the third are ignored.
  if (data.size() < kSize) return std::nullopt;
  return Delay{static_cast<std::uint16_t>((data[0] << 4) | (data[1] >> 4)),
               static_cast<std::uint16_t>(((data[1] & 0xf) << 8) | data[2])};
}

void registerElement() {
  static std::once_flag once;
  std::call_once(once,
                 [] { gst_element_register(nullptr, kFactoryName, GST_RANK_MARGINAL, type()); });
}

gst::GstRef<GstRTPHeaderExtension> create(int id) {
  registerElement();
  auto* object = static_cast<GstRTPHeaderExtension*>(g_object_new(type(), nullptr));
  // Elements start with a floating reference: this one becomes ours.
  gst_object_ref_sink(object);
  gst_rtp_header_extension_set_id(object, static_cast<guint>(id));
  return gst::GstRef<GstRTPHeaderExtension>::adopt(object);
}

}  // namespace ombrel::PlayoutDelayExtension
