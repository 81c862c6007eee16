// ombrel-e2e-xclient: the X client that end-to-end tests and the benchmark look at the host
// through. It covers the screen with a window of four coloured quadrants (red, green, blue and
// white, left to right, top to bottom), optionally with a square in the middle whose shade changes
// on every tick so that capture always has a new frame, takes the keyboard focus, and prints one
// line per event it reads, flushed at once:
//   ready W H            mapped and focused, the window is W x H
//   motion X Y           pointer moved (root coordinates)
//   press B X Y          button B pressed
//   release B X Y        button B released
//   text T               a key press typed T (UTF-8, through the input method)
// With --scroll, the whole window is instead a pattern of bands that moves on every tick, as a
// scrolled document changes the whole screen (for the benchmark).
// Usage: ombrel-e2e-xclient [--animate MILLIS] [--scroll]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr unsigned long kQuadrantColours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
constexpr int kSquare = 160;

void paint(Display* display, Window window, GC gc, int width, int height) {
  const int halfW = width / 2;
  const int halfH = height / 2;
  for (int i = 0; i < 4; ++i) {
    XSetForeground(display, gc, kQuadrantColours[i]);
    const int x = (i % 2) * halfW;
    const int y = (i / 2) * halfH;
    XFillRectangle(display, window, gc, x, y, static_cast<unsigned>(i % 2 ? width - halfW : halfW),
                   static_cast<unsigned>(i / 2 ? height - halfH : halfH));
  }
}

void paintSquare(Display* display, Window window, GC gc, int width, int height, unsigned tick) {
  // Greys only, far from every quadrant's colour.
  const unsigned long level = 0x40 + (tick * 7) % 0x80;
  XSetForeground(display, gc, (level << 16) | (level << 8) | level);
  XFillRectangle(display, window, gc, width / 2 - kSquare / 2, height / 2 - kSquare / 2, kSquare,
                 kSquare);
}

void paintBands(Display* display, Window window, GC gc, int width, int height, unsigned tick) {
  constexpr int kBand = 45;
  constexpr unsigned long kBandColours[] = {0x202830, 0xE0D8C8, 0x3060A0, 0xC04030, 0x50A050};
  const int offset = static_cast<int>((tick * 6) % (kBand * 5));
  for (int y = -offset, band = 0; y < height; y += kBand, ++band) {
    XSetForeground(display, gc, kBandColours[band % 5]);
    XFillRectangle(display, window, gc, 0, y, static_cast<unsigned>(width), kBand);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int animateMillis = 0;
  bool scroll = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--animate") == 0 && i + 1 < argc) {
      animateMillis = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--scroll") == 0) {
      scroll = true;
    } else {
      std::fprintf(stderr, "usage: ombrel-e2e-xclient [--animate MILLIS] [--scroll]\n");
      return 2;
    }
  }
  // The input method hands out UTF-8 only under a UTF-8 locale.
  if (!std::setlocale(LC_ALL, "C.UTF-8")) std::setlocale(LC_ALL, "");
  XSetLocaleModifiers("");
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "ombrel-e2e-xclient: cannot open the display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  const int width = DisplayWidth(display, screen);
  const int height = DisplayHeight(display, screen);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask = PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask |
                          StructureNotifyMask | ExposureMask | FocusChangeMask;
  Window window =
      XCreateWindow(display, RootWindow(display, screen), 0, 0, static_cast<unsigned>(width),
                    static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                    CWOverrideRedirect | CWEventMask, &attributes);
  XIM im = XOpenIM(display, nullptr, nullptr, nullptr);
  XIC ic = im ? XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                          window, XNFocusWindow, window, nullptr)
              : nullptr;
  if (ic) XSetICFocus(ic);
  GC gc = XCreateGC(display, window, 0, nullptr);
  XMapRaised(display, window);
  XEvent event;
  do {
    XWindowEvent(display, window, StructureNotifyMask, &event);
  } while (event.type != MapNotify);
  XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
  paint(display, window, gc, width, height);
  unsigned tick = 0;
  if (animateMillis > 0) paintSquare(display, window, gc, width, height, tick);
  XSync(display, False);
  std::printf("ready %d %d\n", width, height);
  std::fflush(stdout);

  for (;;) {
    while (XPending(display) > 0) {
      XNextEvent(display, &event);
      if (XFilterEvent(&event, None)) continue;
      switch (event.type) {
        case MappingNotify:
          XRefreshKeyboardMapping(&event.xmapping);
          break;
        case Expose:
          if (event.xexpose.count == 0) paint(display, window, gc, width, height);
          break;
        case MotionNotify:
          std::printf("motion %d %d\n", event.xmotion.x_root, event.xmotion.y_root);
          break;
        case ButtonPress:
        case ButtonRelease:
          std::printf("%s %u %d %d\n", event.type == ButtonPress ? "press" : "release",
                      event.xbutton.button, event.xbutton.x_root, event.xbutton.y_root);
          break;
        case KeyPress: {
          char buffer[64];
          KeySym keysym = NoSymbol;
          Status status = 0;
          int n =
              ic ? Xutf8LookupString(ic, &event.xkey, buffer, sizeof buffer - 1, &keysym, &status)
                 : XLookupString(&event.xkey, buffer, sizeof buffer - 1, &keysym, nullptr);
          if (ic && status != XLookupChars && status != XLookupBoth) n = 0;
          // Control characters (Return, Tab, Ctrl-letters) are not text for this purpose.
          if (n > 0 && static_cast<unsigned char>(buffer[0]) >= 0x20 && buffer[0] != 0x7F) {
            buffer[n] = '\0';
            std::printf("text %s\n", buffer);
          }
          break;
        }
        default:
          break;
      }
      std::fflush(stdout);
    }
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    int ready = poll(&fd, 1, animateMillis > 0 ? animateMillis : -1);
    if (ready < 0) break;
    if (ready == 0 && animateMillis > 0) {
      ++tick;
      if (scroll) {
        paintBands(display, window, gc, width, height, tick);
      } else {
        paintSquare(display, window, gc, width, height, tick);
      }
      XFlush(display);
    }
    if (fd.revents & (POLLHUP | POLLERR)) break;
  }
  return 0;
}
