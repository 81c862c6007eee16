/*
 * Turns a key code into a key of the X keyboard, grabs it on the root window and calls back on
 * each press. open() runs the steps in order: symbol, connection, keycode, grabs, then the main
 * loop watch that feeds readEvents(). The destructor removes the watch first and then gives back
 * the states listed in grabbed_. Off X11 the factory at the end returns null without opening a
 * display.
 */
#include "Tovrand/System/Linux/X11HotKeyGrab.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <glib-unix.h>

#include <cctype>
#include <initializer_list>

#include "Tovrand/Displays/Linux/DisplayServerDetection.h"
#include "Tovrand/Displays/Linux/X11ErrorTrap.h"
#include "Tovrand/Input/Linux/X11KeyTable.h"
#include "TovrandKit/Runtime/Log.h"

namespace ombrel {
namespace {

const Logger log{"hotKey"};

// The modifier bit the server's modifier map gives the first of `keysyms` found, else `fallback`
// (the usual place on XFree86-style keymaps).
unsigned modifierMask(Display* display, std::initializer_list<KeySym> keysyms, unsigned fallback) {
  // The map is a flat table of eight rows, one per modifier, each max_keypermod keycodes wide.
  // With a width of 4, a keycode in slot 13 is in row 3 (3 * 4 + 1), which gives 1 << 3 = 8, the
  // value of Mod1Mask.
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return fallback;
  unsigned found = 0;
  for (KeySym keysym : keysyms) {
    KeyCode keycode = XKeysymToKeycode(display, keysym);
    // Unused slots of the map hold 0, so a symbol without a key would otherwise match the first
    // empty slot.
    if (keycode == 0) continue;
    for (int modifier = 0; modifier < 8 && !found; ++modifier) {
      for (int i = 0; i < map->max_keypermod; ++i) {
        if (map->modifiermap[modifier * map->max_keypermod + i] == keycode) {
          found = 1u << modifier;
          break;
        }
      }
    }
    if (found) break;
  }
  XFreeModifiermap(map);
  return found ? found : fallback;
}

}  // namespace

std::unique_ptr<X11HotKeyGrab> X11HotKeyGrab::open(std::uint32_t keyCode, std::uint32_t modifiers,
                                                   std::function<void()> pressed,
                                                   const std::string& displayName) {
  // Larger codes are refused before the cast, which would cut 0x10004 down to 4 and grab a
  // different key.
  auto keysym =
      keyCode <= 0xffff ? X11KeyTable::keysym(static_cast<std::uint16_t>(keyCode)) : std::nullopt;
  if (!keysym) {
    log.notice("hot key " + std::to_string(keyCode) + " has no X key: it is not registered");
    return nullptr;
  }
  auto display = openXDisplay(displayName);
  if (!display) {
    log.notice("no X display: the hot key is not registered");
    return nullptr;
  }
  auto hotKey =
      std::make_unique<X11HotKeyGrab>(CreateKey{}, std::move(display), std::move(pressed));
  hotKey->keycode_ = XKeysymToKeycode(hotKey->display_.get(), *keysym);
  // Zero must not reach XGrabKey, where it means AnyKey and would grab the whole keyboard.
  if (hotKey->keycode_ == 0) {
    log.notice("no key types " + describe(modifiers, *keysym) + ": the hot key is not registered");
    return nullptr;
  }
  hotKey->grab(modifiers, *keysym);
  hotKey->watch_ = g_unix_fd_add(ConnectionNumber(hotKey->display_.get()),
                                 static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                 &X11HotKeyGrab::onReadable, hotKey.get());
  // Events Xlib read while grabbing wait in its queue, where the watch does not see them.
  hotKey->readEvents();
  return hotKey;
}

X11HotKeyGrab::X11HotKeyGrab(CreateKey, XDisplayPtr display, std::function<void()> pressed)
    : display_(std::move(display)), pressed_(std::move(pressed)) {}

X11HotKeyGrab::~X11HotKeyGrab() {
  // watch_ is 0 if open() gave up early or onReadable() already ended the source; removing it
  // again would be an error in GLib.
  if (watch_) g_source_remove(watch_);
  if (grabbed_.empty()) return;
  X11ErrorTrap trap(display_.get());
  Window root = DefaultRootWindow(display_.get());
  for (unsigned state : grabbed_) XUngrabKey(display_.get(), keycode_, state, root);
  (void)trap.check();
}

void X11HotKeyGrab::grab(std::uint32_t modifiers, std::uint32_t keysym) {
  Display* display = display_.get();
  unsigned state = 0;
  if (modifiers & HotKeyModifier::control) state |= ControlMask;
  if (modifiers & HotKeyModifier::shift) state |= ShiftMask;
  if (modifiers & HotKeyModifier::option) {
    state |= modifierMask(display, {XK_Alt_L, XK_Alt_R, XK_Meta_L}, Mod1Mask);
  }
  // Command is Super, as in the input injector.
  if (modifiers & HotKeyModifier::command) {
    state |= modifierMask(display, {XK_Super_L, XK_Super_R}, Mod4Mask);
  }
  const unsigned numLock = modifierMask(display, {XK_Num_Lock}, Mod2Mask);

  Window root = DefaultRootWindow(display);
  bool taken = false;
  // For Ctrl+Alt on the usual map, state is 4 | 8 = 12. With LockMask 2 and Num Lock 16 the four
  // grabs are 12, 14, 28 and 30.
  for (unsigned locks : {0u, static_cast<unsigned>(LockMask), numLock, LockMask | numLock}) {
    // One trap per grab, so that one taken variant does not hide the others.
    X11ErrorTrap trap(display);
    // The asynchronous modes let keyboard input flow on after a press; a synchronous grab would
    // freeze it until XAllowEvents.
    XGrabKey(display, keycode_, state | locks, root, False, GrabModeAsync, GrabModeAsync);
    if (auto error = trap.check()) {
      if (error->errorCode == BadAccess) {
        // Only noted here, so that four refused variants give one log line. Variants that were
        // granted stay grabbed.
        taken = true;
      } else {
        log.notice("grabbing " + describe(modifiers, keysym) + " failed: " + error->description);
      }
      continue;
    }
    grabbed_.push_back(state | locks);
  }
  if (taken) log.notice(describe(modifiers, keysym) + " is taken by another program");
}

void X11HotKeyGrab::readEvents() {
  Display* display = display_.get();
  // Empties the queue completely, because an event left in it would not wake the watch. pressed_
  // may run before open() returns, and it must not destroy this object, whose connection the loop
  // goes on using.
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    // Only the grabbed key reaches this connection; a held key's repeats count as presses.
    if (event.type == KeyPress && pressed_) pressed_();
  }
}

gboolean X11HotKeyGrab::onReadable(gint, GIOCondition condition, gpointer self) {
  auto* hotKey = static_cast<X11HotKeyGrab*>(self);
  // Checked before any reading, since Xlib by default ends the process when it reads from a broken
  // connection.
  if (condition & (G_IO_HUP | G_IO_ERR)) {
    log.notice("the X connection of the hot key closed: it no longer fires");
    // Returning G_SOURCE_REMOVE destroys the source, so its id is forgotten for the destructor's
    // sake.
    hotKey->watch_ = 0;
    return G_SOURCE_REMOVE;
  }
  hotKey->readEvents();
  return G_SOURCE_CONTINUE;
}

std::string X11HotKeyGrab::describe(std::uint32_t modifiers, std::uint32_t keysym) {
  std::string text;
  if (modifiers & HotKeyModifier::control) text += "Ctrl+";
  if (modifiers & HotKeyModifier::option) text += "Alt+";
  if (modifiers & HotKeyModifier::shift) text += "Shift+";
  if (modifiers & HotKeyModifier::command) text += "Super+";
  const char* name = XKeysymToString(keysym);
  std::string key = name ? name : "key " + std::to_string(keysym);
  // Only one-letter names are raised: "l" becomes "L", while "space" and "F5" stay as they are.
  if (key.size() == 1) key[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
  return text + key;
}

std::unique_ptr<HotKeyGrab> makeSystemHotKeyGrab(std::uint32_t keyCode, std::uint32_t modifiers,
                                                 std::function<void()> pressed,
                                                 const std::string& displayName) {
  if (DisplayServerDetection::forDisplay(displayName) != DisplayServerKind::x11) {
    // GNOME 43 lets no Wayland client grab a key for the whole desktop; a keyboard shortcut
    // of the desktop's own settings running `ombrel ctl pause` does the same.
    Logger{"system"}.notice(
        "the pause hot key is off: GNOME on Wayland offers applications no global hot key");
    return nullptr;
  }
  return X11HotKeyGrab::open(keyCode, modifiers, std::move(pressed), displayName);
}

}  // namespace ombrel
