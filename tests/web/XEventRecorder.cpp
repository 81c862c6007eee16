// A window over the whole X screen that shows one colour and writes every pointer and key event
// it receives as a JSON line on standard output. Standard input takes "color RRGGBB" lines. A
// small square in the corner changes every 100 ms, so a screen capture that sends frames only on
// change keeps sending them. Used by the web companion's end-to-end test.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void emit(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string pointerEvent(const char* type, const XButtonEvent& e) {
  return std::string("{\"type\":\"") + type + "\",\"button\":" + std::to_string(e.button) +
         ",\"x\":" + std::to_string(e.x_root) + ",\"y\":" + std::to_string(e.y_root) +
         ",\"state\":" + std::to_string(e.state) + "}";
}

}  // namespace

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fputs("no X display\n", stderr);
    return 1;
  }
  int screen = DefaultScreen(display);
  Window root = RootWindow(display, screen);
  unsigned width = static_cast<unsigned>(DisplayWidth(display, screen));
  unsigned height = static_cast<unsigned>(DisplayHeight(display, screen));
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask |
                          KeyReleaseMask | ExposureMask;
  Window window = XCreateWindow(display, root, 0, 0, width, height, 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
  GC gc = XCreateGC(display, window, 0, nullptr);
  unsigned long background = 0xff0000;
  auto paint = [&](bool tick) {
    XSetForeground(display, gc, background);
    XFillRectangle(display, window, gc, 0, 0, width, height);
    XSetForeground(display, gc, tick ? 0xffffff : 0x000000);
    XFillRectangle(display, window, gc, 0, 0, 16, 16);
    XFlush(display);
  };
  XMapRaised(display, window);
  XSync(display, False);
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  paint(false);
  XSync(display, False);
  emit("{\"type\":\"ready\",\"width\":" + std::to_string(width) +
       ",\"height\":" + std::to_string(height) + "}");

  bool tick = false;
  std::string input;
  for (;;) {
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    poll(fds, 2, 100);
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buffer[256];
      auto n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) break;
      input.append(buffer, static_cast<std::size_t>(n));
      for (auto end = input.find('\n'); end != std::string::npos; end = input.find('\n')) {
        auto line = input.substr(0, end);
        input.erase(0, end + 1);
        if (line.rfind("color ", 0) == 0) background = std::strtoul(line.c_str() + 6, nullptr, 16);
      }
    }
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      switch (event.type) {
        case ButtonPress:
          emit(pointerEvent("press", event.xbutton));
          break;
        case ButtonRelease:
          emit(pointerEvent("release", event.xbutton));
          break;
        case MotionNotify:
          emit("{\"type\":\"motion\",\"x\":" + std::to_string(event.xmotion.x_root) +
               ",\"y\":" + std::to_string(event.xmotion.y_root) +
               ",\"state\":" + std::to_string(event.xmotion.state) + "}");
          break;
        case KeyPress: {
          // The keysym the client reads with the keymap of this moment, shift applied.
          char text[32];
          KeySym keysym = NoSymbol;
          XLookupString(&event.xkey, text, sizeof text, &keysym, nullptr);
          emit("{\"type\":\"key\",\"keysym\":" + std::to_string(keysym) +
               ",\"state\":" + std::to_string(event.xkey.state) + "}");
          break;
        }
        case MappingNotify:
          // The host binds characters the keymap lacks to spare keycodes as it types them.
          XRefreshKeyboardMapping(&event.xmapping);
          break;
        default:
          break;
      }
    }
    tick = !tick;
    paint(tick);
  }
  XCloseDisplay(display);
  return 0;
}
