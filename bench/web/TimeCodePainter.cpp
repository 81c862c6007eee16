// Paints the time on the X screen, N times a second, as a bar code a browser reads back from the
// decoded video: 32 blocks of 40x40 pixels, white for a one, holding the wall-clock time
// (CLOCK_REALTIME) in tenths of a millisecond modulo 2^32, most significant first, with the
// complement in a second row below so that a torn or blurred reading is recognised. The time
// is taken just before the drawing and the drawing is flushed to the server at once. With
// --scroll, grey bands scroll down the rest of the screen at every paint, so that each frame is
// a large change for the encoder rather than a small one.
// Usage: ombrel-timecode-painter [--fps RATE] [--scroll]   (runs until killed)
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

constexpr int kBits = 32;
constexpr int kBlock = 40;

std::uint32_t tenthsOfMillisecondsNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const auto tenths = static_cast<std::uint64_t>(now.tv_sec) * 10000 +
                      static_cast<std::uint64_t>(now.tv_nsec) / 100000;
  return static_cast<std::uint32_t>(tenths);
}

}  // namespace

int main(int argc, char** argv) {
  double fps = 30;
  bool scroll = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--fps") == 0 && i + 1 < argc) fps = std::atof(argv[++i]);
    if (std::strcmp(argv[i], "--scroll") == 0) scroll = true;
  }
  if (!(fps >= 1 && fps <= 1000)) {
    std::fprintf(stderr, "--fps takes 1 to 1000\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  const unsigned long black = BlackPixel(display, screen);
  const unsigned long white = WhitePixel(display, screen);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = black;
  const int width = DisplayWidth(display, screen);
  const int height = DisplayHeight(display, screen);
  // The whole screen, black, so that nothing changes but what is painted.
  Window window =
      XCreateWindow(display, RootWindow(display, screen), 0, 0, width, height, 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(display, window);
  GC gc = XCreateGC(display, window, 0, nullptr);
  XSync(display, False);
  std::printf("painting at %.2f fps\n", fps);
  std::fflush(stdout);

  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  const long period = static_cast<long>(1e9 / fps);
  XRectangle ones[2 * kBits];
  XRectangle zeros[2 * kBits];
  constexpr int kBand = 40;
  constexpr int kScrollTop = 3 * kBlock;
  std::vector<XRectangle> light, dark;
  int offset = 0;
  for (;;) {
    if (scroll) {
      light.clear();
      dark.clear();
      offset = (offset + 8) % (2 * kBand);
      for (int y = kScrollTop - 2 * kBand + offset, n = 0; y < height; y += kBand, ++n) {
        const int top = std::max(y, kScrollTop);
        if (y + kBand <= top) continue;
        (n % 2 ? light : dark)
            .push_back({0, static_cast<short>(top), static_cast<unsigned short>(width),
                        static_cast<unsigned short>(y + kBand - top)});
      }
      XSetForeground(display, gc, 0x909090);
      XFillRectangles(display, window, gc, light.data(), static_cast<int>(light.size()));
      XSetForeground(display, gc, 0x303030);
      XFillRectangles(display, window, gc, dark.data(), static_cast<int>(dark.size()));
    }
    const std::uint32_t code = tenthsOfMillisecondsNow();
    int nOnes = 0, nZeros = 0;
    for (int row = 0; row < 2; ++row) {
      const std::uint32_t value = row == 0 ? code : ~code;
      for (int bit = 0; bit < kBits; ++bit) {
        const bool one = (value >> (kBits - 1 - bit)) & 1U;
        XRectangle r{static_cast<short>(kBlock * bit), static_cast<short>(kBlock * row), kBlock,
                     kBlock};
        (one ? ones[nOnes++] : zeros[nZeros++]) = r;
      }
    }
    XSetForeground(display, gc, white);
    XFillRectangles(display, window, gc, ones, nOnes);
    XSetForeground(display, gc, black);
    XFillRectangles(display, window, gc, zeros, nZeros);
    XFlush(display);
    next.tv_nsec += period;
    while (next.tv_nsec >= 1'000'000'000L) {
      next.tv_nsec -= 1'000'000'000L;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
}
