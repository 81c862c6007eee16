// ombrel-wayland-test-client: a Wayland client of the Wayland tests. A fullscreen wl_shm window
// in four coloured quadrants (red, green, blue, white from the top left, clockwise); reads lines
// on standard input ("fill RRGGBB" paints it all in one colour, "quadrants" paints them again,
// "animate MILLIS" changes the shade of a grey square in the middle that often, as
// ombrel-e2e-xclient --animate does; "timecode FPS" paints the screen black with the time code of
// ombrel-timecode-painter in its top left corner, FPS times a second)
// and prints what it reads from the seat, one line each: "ready W H" once it is shown,
// "painted" after each repaint, "enter X Y", "motion X Y", "button CODE 1|0",
// "axis-discrete AXIS STEPS", "axis AXIS VALUE", "key KEYSYM 1|0", "text UTF8" (for presses
// that produce text).
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "xdg-shell-client-protocol.h"

namespace {

// What the listeners, paint(), command() and main() share. The listeners are captureless lambdas
// registered with null user data, so they reach this state through the one global instance.
// Everything runs on the main thread, hence no locking.
struct Client {
  wl_display* display = nullptr;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  wl_seat* seat = nullptr;
  xdg_wm_base* wm = nullptr;
  wl_surface* surface = nullptr;
  xdg_surface* xsurface = nullptr;
  xdg_toplevel* toplevel = nullptr;
  wl_pointer* pointer = nullptr;
  wl_keyboard* keyboard = nullptr;
  xkb_context* xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_keymap* keymap = nullptr;
  xkb_state* state = nullptr;
  // Zero until the first toplevel configure that carries a size; paint() draws nothing before
  // that.
  int width = 0;
  int height = 0;
  bool configured = false;
  bool shown = false;
  std::uint32_t fill = 0;  // 0: quadrants
  // Between timed paints (animate, timecode); zero: none.
  std::chrono::microseconds period{0};
  bool timecode = false;
  // Timed paints so far. It moves the grey level on, and zero makes paint() damage the whole
  // surface instead of only the part that changes.
  unsigned tick = 0;
};

constexpr int kSquare = 160;
constexpr int kCodeBits = 32;
constexpr int kCodeBlock = 40;

Client c;

// Flushes after each line because stdout into a pipe is block buffered: without it a test waiting
// for a line would not see it until the buffer filled.
void say(const char* format, auto... args) {
  std::printf(format, args...);
  std::printf("\n");
  std::fflush(stdout);
}

// The right and bottom halves begin at the integer half: at 1920 by 1080, x = 959 is still left
// and x = 960 is right.
std::uint32_t quadrant(int x, int y) {
  const bool right = x >= c.width / 2;
  const bool bottom = y >= c.height / 2;
  if (!bottom) return right ? 0xFF00FF00u : 0xFFFF0000u;
  return right ? 0xFFFFFFFFu : 0xFF0000FFu;
}

// The wall clock (CLOCK_REALTIME) in tenths of a millisecond modulo 2^32 as 32 blocks, white
// for a one, most significant first, with the complement in a second row below, as
// ombrel-timecode-painter draws it on X11. The time is read just before the blocks are drawn.
void paintTimeCode(std::uint32_t* pixels) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // For example, 1 s and 234567890 ns give 10000 + 2345 = 12345. The cast to 32 bits does the
  // modulo, so the code starts over about every five days (2^32 / 10000 s).
  const auto code = static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 10000 +
                                               static_cast<std::uint64_t>(now.tv_nsec) / 100000);
  for (int row = 0; row < 2; ++row) {
    // With the complement below, each column has exactly one white block, so a reader can tell a
    // damaged code from a good one.
    const std::uint32_t value = row == 0 ? code : ~code;
    for (int bit = 0; bit < kCodeBits; ++bit) {
      // Zeros need no drawing only because paint() has just filled the whole buffer with black.
      if (((value >> (kCodeBits - 1 - bit)) & 1U) == 0) continue;
      for (int y = row * kCodeBlock; y < (row + 1) * kCodeBlock; ++y) {
        // Bit 0 of the loop is the most significant and covers x 0 to 39, bit 31 covers x 1240 to
        // 1279. The two rows take 1280 by 80 pixels in all and nothing is clipped here, so the
        // window must be at least that large.
        std::fill_n(pixels + static_cast<std::ptrdiff_t>(y) * c.width + bit * kCodeBlock,
                    kCodeBlock, 0xFFFFFFFFu);
      }
    }
  }
}

// Draws the whole picture into a new shared memory buffer and commits it. A buffer already handed
// over may still be read by the compositor, so none is reused; each is destroyed when its release
// event comes.
void paint() {
  if (c.width <= 0 || c.height <= 0) return;
  const int stride = c.width * 4;
  // At 1920 by 1080 the stride is 7680 bytes and the buffer 8294400.
  const std::size_t size = static_cast<std::size_t>(stride) * c.height;
  int fd = memfd_create("ombrel-test-client", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) std::exit(1);
  auto* pixels =
      static_cast<std::uint32_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  const int half = c.width / 2;
  if (c.timecode) {
    std::fill_n(pixels, static_cast<std::size_t>(c.width) * c.height, 0xFF000000u);
    paintTimeCode(pixels);
  }
  for (int y = 0; y < c.height && !c.timecode; ++y) {
    std::uint32_t* row = pixels + static_cast<std::ptrdiff_t>(y) * c.width;
    // Colour is constant within each half of a row, so one quadrant() call at the half's first
    // pixel is enough.
    std::fill_n(row, half, c.fill ? (0xFF000000u | c.fill) : quadrant(0, y));
    std::fill_n(row + half, c.width - half, c.fill ? (0xFF000000u | c.fill) : quadrant(half, y));
  }
  const int left = c.width / 2 - kSquare / 2;
  const int top = c.height / 2 - kSquare / 2;
  if (c.period.count() > 0 && !c.timecode) {
    // Stays within 0x40 to 0xBF: tick 1 gives 71, tick 19 gives 64 + 133 % 128 = 69. Since 7 and
    // 128 share no factor, consecutive ticks always differ and the shade repeats only after 128 of
    // them.
    const std::uint32_t level = 0x40 + (c.tick * 7) % 0x80;
    for (int y = top; y < top + kSquare; ++y) {
      for (int x = left; x < left + kSquare; ++x) {
        pixels[y * c.width + x] = 0xFF000000u | (level << 16) | (level << 8) | level;
      }
    }
  }
  munmap(pixels, size);
  wl_shm_pool* pool = wl_shm_create_pool(c.shm, fd, static_cast<int>(size));
  wl_buffer* buffer =
      wl_shm_pool_create_buffer(pool, 0, c.width, c.height, stride, WL_SHM_FORMAT_XRGB8888);
  // The buffer keeps the pool's memory alive, and libwayland duplicated the descriptor when the
  // request was made, so both can go before the commit.
  wl_shm_pool_destroy(pool);
  close(fd);
  static const wl_buffer_listener release = {
      .release = [](void*, wl_buffer* b) { wl_buffer_destroy(b); }};
  wl_buffer_add_listener(buffer, &release, nullptr);
  wl_surface_attach(c.surface, buffer, 0, 0);
  // The buffer is complete every time; only the damage is narrowed to what a timed paint changes.
  // Tick 0 still damages everything, so that the black around a new time code reaches the screen.
  if (c.timecode && c.tick > 0) {
    wl_surface_damage_buffer(c.surface, 0, 0, kCodeBits * kCodeBlock, 2 * kCodeBlock);
  } else if (c.period.count() > 0 && c.tick > 0) {
    wl_surface_damage_buffer(c.surface, left, top, kSquare, kSquare);
  } else {
    wl_surface_damage_buffer(c.surface, 0, 0, c.width, c.height);
  }
  wl_surface_commit(c.surface);
  // While animating, the next paint comes on a timer; otherwise a test reads "painted" once
  // the compositor has the picture.
  if (c.period.count() > 0) {
    wl_display_flush(c.display);
  } else {
    // The roundtrip also dispatches events, so listeners can run inside paint(), even a configure
    // that paints again.
    wl_display_roundtrip(c.display);
    say("painted");
  }
}

// libwayland aborts on an event whose handler is null, so the events of no interest get empty
// handlers. Coordinates lose their fraction: 480.75 is printed as 480.
const wl_pointer_listener pointerListener = {
    .enter = [](void*, wl_pointer*, std::uint32_t, wl_surface*, wl_fixed_t x,
                wl_fixed_t y) { say("enter %d %d", wl_fixed_to_int(x), wl_fixed_to_int(y)); },
    .leave = [](void*, wl_pointer*, std::uint32_t, wl_surface*) {},
    .motion = [](void*, wl_pointer*, std::uint32_t, wl_fixed_t x,
                 wl_fixed_t y) { say("motion %d %d", wl_fixed_to_int(x), wl_fixed_to_int(y)); },
    .button = [](void*, wl_pointer*, std::uint32_t, std::uint32_t, std::uint32_t button,
                 std::uint32_t state) { say("button %u %u", button, state); },
    .axis = [](void*, wl_pointer*, std::uint32_t, std::uint32_t axis,
               wl_fixed_t value) { say("axis %u %d", axis, wl_fixed_to_int(value)); },
    .frame = [](void*, wl_pointer*) {},
    .axis_source = [](void*, wl_pointer*, std::uint32_t) {},
    .axis_stop = [](void*, wl_pointer*, std::uint32_t, std::uint32_t) {},
    .axis_discrete = [](void*, wl_pointer*, std::uint32_t axis,
                        std::int32_t steps) { say("axis-discrete %u %d", axis, steps); },
};

const wl_keyboard_listener keyboardListener = {
    .keymap =
        [](void*, wl_keyboard*, std::uint32_t, int fd, std::uint32_t size) {
          // The descriptor belongs to the client, so it is closed whether or not the mapping
          // succeeded; the mapping outlives it.
          char* text = static_cast<char*>(mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
          close(fd);
          if (text == MAP_FAILED) return;
          if (c.state) xkb_state_unref(c.state);
          if (c.keymap) xkb_keymap_unref(c.keymap);
          c.keymap = xkb_keymap_new_from_string(c.xkb, text, XKB_KEYMAP_FORMAT_TEXT_V1,
                                                XKB_KEYMAP_COMPILE_NO_FLAGS);
          munmap(text, size);
          // A new keymap needs a new state. If it does not compile the state is null, and the key
          // and modifier handlers then do nothing.
          c.state = c.keymap ? xkb_state_new(c.keymap) : nullptr;
        },
    .enter = [](void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) { say("focus"); },
    .leave = [](void*, wl_keyboard*, std::uint32_t, wl_surface*) {},
    .key =
        [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t key,
           std::uint32_t pressed) {
          if (!c.state) return;
          // Wayland sends evdev codes and XKB keycodes lie 8 higher: the A key is 30 here and 38
          // there.
          const xkb_keycode_t code = key + 8;
          const xkb_keysym_t sym = xkb_state_key_get_one_sym(c.state, code);
          say("key %u %u", sym, pressed);
          if (!pressed) return;
          char utf8[64] = {};
          // Control characters are left out: Return would yield a carriage return and break the
          // one-line-per-event output. The cast matters where char is signed, as the first byte of
          // "é", 0xC3, would otherwise compare as negative and be dropped.
          if (xkb_state_key_get_utf8(c.state, code, utf8, sizeof utf8) > 0 &&
              static_cast<unsigned char>(utf8[0]) >= 0x20 && utf8[0] != 0x7f) {
            say("text %s", utf8);
          }
        },
    .modifiers =
        [](void*, wl_keyboard*, std::uint32_t, std::uint32_t depressed, std::uint32_t latched,
           std::uint32_t locked, std::uint32_t group) {
          // Without these masks the state would not know that Shift is held, and "H" would be
          // printed as "h". The group goes in as the locked layout.
          if (c.state) xkb_state_update_mask(c.state, depressed, latched, locked, 0, 0, group);
        },
    .repeat_info = [](void*, wl_keyboard*, std::int32_t, std::int32_t) {},
};

const wl_seat_listener seatListener = {
    .capabilities =
        [](void*, wl_seat* seat, std::uint32_t caps) {
          // The headless seat's pointer and keyboard are the remote-desktop session's virtual
          // devices: they go with a session and come back with the next one, and a pointer or
          // keyboard object from before then receives nothing any more.
          if (!(caps & WL_SEAT_CAPABILITY_POINTER) && c.pointer) {
            wl_pointer_release(c.pointer);
            c.pointer = nullptr;
          }
          if (!(caps & WL_SEAT_CAPABILITY_KEYBOARD) && c.keyboard) {
            wl_keyboard_release(c.keyboard);
            c.keyboard = nullptr;
          }
          // The null check keeps a repeated capabilities event from creating a second object,
          // which would print every event twice.
          if ((caps & WL_SEAT_CAPABILITY_POINTER) && !c.pointer) {
            c.pointer = wl_seat_get_pointer(seat);
            wl_pointer_add_listener(c.pointer, &pointerListener, nullptr);
          }
          if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !c.keyboard) {
            c.keyboard = wl_seat_get_keyboard(seat);
            wl_keyboard_add_listener(c.keyboard, &keyboardListener, nullptr);
          }
        },
    .name = [](void*, wl_seat*, const char*) {},
};

// A client that leaves pings unanswered may be treated as hung by the compositor.
const xdg_wm_base_listener wmListener = {
    .ping = [](void*, xdg_wm_base* wm, std::uint32_t serial) { xdg_wm_base_pong(wm, serial); }};

const wl_registry_listener registryListener = {
    .global =
        [](void*, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
          if (!std::strcmp(interface, wl_compositor_interface.name)) {
            // Version 4 is what brings wl_surface_damage_buffer, which paint() uses.
            c.compositor = static_cast<wl_compositor*>(
                wl_registry_bind(registry, name, &wl_compositor_interface, 4));
          } else if (!std::strcmp(interface, wl_shm_interface.name)) {
            c.shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
          } else if (!std::strcmp(interface, wl_seat_interface.name)) {
            // Version 5 covers the release requests and the pointer's frame and axis detail
            // events. Binding a higher one brings further events, whose handlers must be filled in
            // first.
            c.seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 5));
            wl_seat_add_listener(c.seat, &seatListener, nullptr);
          } else if (!std::strcmp(interface, xdg_wm_base_interface.name)) {
            c.wm = static_cast<xdg_wm_base*>(
                wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
            xdg_wm_base_add_listener(c.wm, &wmListener, nullptr);
          }
        },
    .global_remove = [](void*, wl_registry*, std::uint32_t) {},
};

const xdg_toplevel_listener toplevelListener = {
    .configure =
        [](void*, xdg_toplevel*, std::int32_t width, std::int32_t height, wl_array*) {
          // A size of 0 by 0 leaves the choice to the client, so the last known size stays.
          if (width > 0 && height > 0) {
            c.width = width;
            c.height = height;
          }
        },
    .close = [](void*, xdg_toplevel*) { std::exit(0); },
};

// Ends each configure sequence: the toplevel's size has been stored by now, so the paint uses it.
// The acknowledgement must precede the commit that paint() makes. On the first configure "painted"
// therefore comes before "ready".
const xdg_surface_listener surfaceListener = {
    .configure =
        [](void*, xdg_surface* surface, std::uint32_t serial) {
          xdg_surface_ack_configure(surface, serial);
          c.configured = true;
          paint();
          if (!c.shown) {
            c.shown = true;
            say("ready %d %d", c.width, c.height);
          }
        },
};

// Handles one line without its newline; an unknown one is ignored. While a period is set, paint()
// prints no "painted", so a test should not wait for it then.
void command(const std::string& line) {
  if (line.rfind("fill ", 0) == 0) {
    c.fill = static_cast<std::uint32_t>(std::strtoul(line.c_str() + 5, nullptr, 16));
    paint();
  } else if (line.rfind("animate ", 0) == 0) {
    // Paints nothing itself: the main loop's timer makes the first paint one period later. A
    // period of 0 stops the timer.
    c.period = std::chrono::milliseconds(std::atoi(line.c_str() + 8));
    c.timecode = false;
  } else if (line.rfind("timecode ", 0) == 0) {
    const double fps = std::atof(line.c_str() + 9);
    // 60 frames a second become 16666 microseconds, a precision that whole milliseconds would
    // lose.
    if (fps > 0) c.period = std::chrono::microseconds(static_cast<long>(1e6 / fps));
    c.timecode = fps > 0;
    c.tick = 0;
    paint();
  } else if (line == "quadrants") {
    c.fill = 0;
    paint();
  }
}

}  // namespace

int main() {
  c.display = wl_display_connect(nullptr);
  if (!c.display) {
    std::fprintf(stderr, "cannot connect to the Wayland display\n");
    return 1;
  }
  wl_registry_add_listener(wl_display_get_registry(c.display), &registryListener, nullptr);
  // The first roundtrip announces the globals, which the registry listener binds; the second
  // brings the events those bindings cause, such as the seat's capabilities. The seat is not
  // required below: without one the client still shows its picture but prints no input.
  wl_display_roundtrip(c.display);
  wl_display_roundtrip(c.display);
  if (!c.compositor || !c.shm || !c.wm) {
    std::fprintf(stderr, "the compositor lacks wl_compositor, wl_shm or xdg_wm_base\n");
    return 1;
  }
  c.surface = wl_compositor_create_surface(c.compositor);
  c.xsurface = xdg_wm_base_get_xdg_surface(c.wm, c.surface);
  xdg_surface_add_listener(c.xsurface, &surfaceListener, nullptr);
  c.toplevel = xdg_surface_get_toplevel(c.xsurface);
  xdg_toplevel_add_listener(c.toplevel, &toplevelListener, nullptr);
  xdg_toplevel_set_title(c.toplevel, "ombrel-wayland-test-client");
  xdg_toplevel_set_fullscreen(c.toplevel, nullptr);
  // xdg-shell wants a first commit without a buffer. The compositor answers it with a configure,
  // and only that handler attaches a picture.
  wl_surface_commit(c.surface);

  std::string line;
  std::chrono::steady_clock::time_point nextPaint{};
  pollfd fds[2] = {{wl_display_get_fd(c.display), POLLIN, 0}, {0, POLLIN, 0}};
  while (true) {
    while (wl_display_prepare_read(c.display) != 0) wl_display_dispatch_pending(c.display);
    wl_display_flush(c.display);
    // Paints keep to their period whatever else wakes the loop (buffer releases do).
    int timeout = -1;
    if (c.period.count() > 0) {
      const auto now = std::chrono::steady_clock::now();
      // A deadline already past is not caught up but set a full period from now. This also starts
      // the clock when a period is first set.
      if (nextPaint <= now) nextPaint = now + c.period;
      // Rounded up, so that poll does not wake before the deadline: 16.666 ms left means a timeout
      // of 17. The deadline itself advances by the exact period, so the rounding does not add up.
      timeout =
          static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(nextPaint - now).count());
    }
    const int ready = poll(fds, 2, timeout);
    if (ready < 0) {
      wl_display_cancel_read(c.display);
      return 1;
    }
    if (ready == 0) {
      wl_display_cancel_read(c.display);
      nextPaint += c.period;
      ++c.tick;
      paint();
      continue;
    }
    if (fds[0].revents & POLLIN) {
      wl_display_read_events(c.display);
    } else {
      wl_display_cancel_read(c.display);
    }
    if (fds[0].revents & (POLLERR | POLLHUP)) return 1;
    wl_display_dispatch_pending(c.display);
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char chunk[256];
      const ssize_t n = read(0, chunk, sizeof chunk);
      // End of input ends the client, so it does not outlive a parent that closes the pipe.
      if (n <= 0) return 0;
      // One read may hold several commands or part of one; the unfinished rest stays in `line`
      // until its newline arrives.
      for (ssize_t i = 0; i < n; ++i) {
        if (chunk[i] == '\n') {
          command(line);
          line.clear();
        } else {
          line += chunk[i];
        }
      }
    }
  }
}
