#include "framework/global_shortcut.h"

#include <fmt/format.h>

#include "framework/x11.h"

#include "framework/main_thread.h"
#include "util/log.h"

namespace tessaryn::framework {

namespace {

const log::Logger log_global_shortcut{"framework::global_shortcut"};

unsigned x_modifiers(std::uint8_t mods) {
  unsigned m = 0;
  if (mods & kCtrl) m |= ControlMask;
  if (mods & kShift) m |= ShiftMask;
  if (mods & kAlt) m |= Mod1Mask;
  if (mods & kSuper) m |= Mod4Mask;
  return m;
}

constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned kRelevant = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;

}  // namespace

Status GlobalShortcuts::register_shortcut(std::string_view accelerator, ShortcutHandler handler) {
  auto acc = parse_accelerator(accelerator);
  if (!acc.ok()) return acc.error();
  return run_on_main([&] { return grab_on_main(acc.value(), std::move(handler)); });
}

Status GlobalShortcuts::grab_on_main(const Accelerator& acc, ShortcutHandler handler) {
  for (const auto& e : entries_)
    if (e.acc == acc) return AppError::framework(fmt::format("shortcut {} is already registered", acc.to_string()));
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return AppError::framework("global shortcuts need an X11 display");
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  KeyCode code = XKeysymToKeycode(dpy, static_cast<KeySym>(acc.keysym));
  if (code == 0) return AppError::framework(fmt::format("no key on this keyboard for {}", acc.to_string()));
  Window root = DefaultRootWindow(dpy);
  unsigned mods = x_modifiers(acc.modifiers);
  gdk_x11_display_error_trap_push(display);
  for (unsigned extra : kLockVariants) XGrabKey(dpy, code, mods | extra, root, False, GrabModeAsync, GrabModeAsync);
  XSync(dpy, False);
  int err = gdk_x11_display_error_trap_pop(display);
  if (err != 0) {
    gdk_x11_display_error_trap_push(display);
    for (unsigned extra : kLockVariants) XUngrabKey(dpy, code, mods | extra, root);
    XSync(dpy, False);
    gdk_x11_display_error_trap_pop_ignored(display);
    return AppError::framework(
        fmt::format("{} is already taken by another program (X error {})", acc.to_string(), err));
  }
  if (!filter_installed_) {
    // A held key then repeats only its press, not release-press pairs, so
    // one physical press can be told from the repeats.
    int supported = 0;
    XkbSetDetectableAutoRepeat(dpy, True, &supported);
    if (supported == 0)
      log_global_shortcut()->warn("The X server cannot report key repeats apart; a held shortcut may fire again");
    gdk_window_add_filter(nullptr, reinterpret_cast<GdkFilterFunc>(&GlobalShortcuts::on_x_event), this);
    filter_installed_ = true;
  }
  entries_.push_back(Entry{acc, code, std::move(handler)});
  log_global_shortcut()->debug("Grabbed {} (keycode {})", acc.to_string(), static_cast<unsigned>(code));
  return {};
}

Status GlobalShortcuts::unregister(std::string_view accelerator) {
  auto acc = parse_accelerator(accelerator);
  if (!acc.ok()) return acc.error();
  return run_on_main([&]() -> Status {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (!(it->acc == acc.value())) continue;
      GdkDisplay* display = gdk_display_get_default();
      Display* dpy = GDK_DISPLAY_XDISPLAY(display);
      unsigned mods = x_modifiers(it->acc.modifiers);
      gdk_x11_display_error_trap_push(display);
      for (unsigned extra : kLockVariants)
        XUngrabKey(dpy, static_cast<int>(it->keycode), mods | extra, DefaultRootWindow(dpy));
      XSync(dpy, False);
      gdk_x11_display_error_trap_pop_ignored(display);
      entries_.erase(it);
      return {};
    }
    return AppError::framework(fmt::format("shortcut {} is not registered", acc.value().to_string()));
  });
}

bool GlobalShortcuts::is_registered(std::string_view accelerator) {
  auto acc = parse_accelerator(accelerator);
  if (!acc.ok()) return false;
  return run_on_main([&] {
    for (const auto& e : entries_)
      if (e.acc == acc.value()) return true;
    return false;
  });
}

int GlobalShortcuts::on_x_event(void* xevent, void* /*event*/, void* self_ptr) {
  auto* self = static_cast<GlobalShortcuts*>(self_ptr);
  auto* xe = static_cast<XEvent*>(xevent);
  if (xe->type != KeyPress && xe->type != KeyRelease) return GDK_FILTER_CONTINUE;
  const unsigned state = xe->xkey.state & kRelevant;
  if (xe->type == KeyRelease) {
    // The key's release ends the press whatever modifiers are still held:
    // letting go of Shift first must not leave the shortcut stuck down.
    for (std::size_t i = 0; i < self->entries_.size(); ++i) {
      auto& e = self->entries_[i];
      if (e.keycode != xe->xkey.keycode || !e.down) continue;
      e.down = false;
      auto handler = e.handler;
      auto acc = e.acc;
      if (handler) handler(acc, ShortcutState::Released);
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }
  for (std::size_t i = 0; i < self->entries_.size(); ++i) {
    auto& e = self->entries_[i];
    if (e.keycode != xe->xkey.keycode || x_modifiers(e.acc.modifiers) != state) continue;
    if (e.down) return GDK_FILTER_REMOVE;  // auto-repeat of a held key
    e.down = true;
    // Copy first: the handler may unregister shortcuts.
    auto handler = e.handler;
    auto acc = e.acc;
    if (handler) handler(acc, ShortcutState::Pressed);
    return GDK_FILTER_REMOVE;
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace tessaryn::framework
