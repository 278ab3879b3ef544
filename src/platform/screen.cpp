#include "platform/screen.h"

#include <gio/gdesktopappinfo.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "util/text.h"

namespace tessaryn::platform {

namespace {

template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

AppError screen_error(std::string text) { return AppError::other(std::move(text)); }

// WM_NAME and WM_CLASS of type STRING are ISO 8859-1.
std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Keeps the intersection of `r` with `bounds`; an empty rectangle when they do not meet.
Rect clip(const Rect& r, const Rect& bounds) {
  auto x0 = std::max<std::int64_t>(r.x, bounds.x);
  auto y0 = std::max<std::int64_t>(r.y, bounds.y);
  auto x1 = std::min<std::int64_t>(std::int64_t{r.x} + r.width, std::int64_t{bounds.x} + bounds.width);
  auto y1 = std::min<std::int64_t>(std::int64_t{r.y} + r.height, std::int64_t{bounds.y} + bounds.height);
  if (x1 <= x0 || y1 <= y0) return Rect{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0), 0, 0};
  return Rect{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0), static_cast<std::uint32_t>(x1 - x0),
              static_cast<std::uint32_t>(y1 - y0)};
}

// Paints the part `c` (root coordinates) of an image of the area `area` black.
void blank(RgbaImage& image, const Rect& area, const Rect& c) {
  const Rect part = clip(c, area);
  for (std::uint32_t y = 0; y < part.height; ++y) {
    std::uint8_t* row =
        image.pixels.data() + ((std::size_t{static_cast<std::uint32_t>(part.y - area.y) + y} * image.width) +
                               static_cast<std::uint32_t>(part.x - area.x)) *
                                  4;
    for (std::uint32_t x = 0; x < part.width; ++x, row += 4) {
      row[0] = row[1] = row[2] = 0;
      row[3] = 255;
    }
  }
}

// Whether the rectangles together cover every pixel of `area`: each cell
// between their edges is looked at once.
bool covers(const std::vector<Rect>& parts, const Rect& area) {
  std::vector<std::int64_t> xs{area.x, std::int64_t{area.x} + area.width};
  std::vector<std::int64_t> ys{area.y, std::int64_t{area.y} + area.height};
  for (const Rect& p : parts) {
    const Rect c = clip(p, area);
    if (c.width == 0 || c.height == 0) continue;
    xs.insert(xs.end(), {c.x, std::int64_t{c.x} + c.width});
    ys.insert(ys.end(), {c.y, std::int64_t{c.y} + c.height});
  }
  for (auto* v : {&xs, &ys}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  auto inside = [](const Rect& r, std::int64_t x, std::int64_t y) {
    return x >= r.x && x < std::int64_t{r.x} + r.width && y >= r.y && y < std::int64_t{r.y} + r.height;
  };
  for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
    for (std::size_t j = 0; j + 1 < ys.size(); ++j) {
      if (std::none_of(parts.begin(), parts.end(), [&](const Rect& r) { return inside(r, xs[i], ys[j]); })) {
        return false;
      }
    }
  }
  return true;
}

unsigned mask_shift(std::uint32_t mask) {
  unsigned s = 0;
  while (mask != 0 && (mask & 1u) == 0) {
    mask >>= 1;
    ++s;
  }
  return s;
}

unsigned mask_bits(std::uint32_t mask) {
  unsigned n = 0;
  for (; mask != 0; mask &= mask - 1) ++n;
  return n;
}

// Scales a channel of `bits` bits to 8 bits.
std::uint8_t widen_channel(std::uint32_t v, unsigned bits) {
  if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
  if (bits == 0) return 0;
  std::uint32_t max = (1u << bits) - 1;
  return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
}

// The pixel layout of the root window's images.
struct PixelFormat {
  unsigned bits_per_pixel = 0;
  unsigned scanline_pad = 0;
  bool lsb_first = true;
  std::uint32_t red_mask = 0;
  std::uint32_t green_mask = 0;
  std::uint32_t blue_mask = 0;

  std::size_t stride(std::uint32_t width) const {
    std::size_t bits = std::size_t{width} * bits_per_pixel;
    std::size_t pad = scanline_pad == 0 ? 32 : scanline_pad;
    return (bits + pad - 1) / pad * pad / 8;
  }
};

// Z-pixmap rows to RGBA with opaque alpha (X leaves the fourth byte 0).
Result<RgbaImage> to_rgba(const PixelFormat& f, const std::uint8_t* data, std::size_t size, std::uint32_t width,
                          std::uint32_t height) {
  std::size_t stride = f.stride(width);
  if (size < stride * height) return screen_error("The X server sent a short image");
  RgbaImage img;
  img.width = width;
  img.height = height;
  img.pixels.resize(std::size_t{width} * height * 4);
  std::uint8_t* out = img.pixels.data();
  bool bgrx =
      f.bits_per_pixel == 32 && f.lsb_first && f.red_mask == 0xFF0000 && f.green_mask == 0xFF00 && f.blue_mask == 0xFF;
  if (bgrx) {
    for (std::uint32_t y = 0; y < height; ++y) {
      const std::uint8_t* in = data + y * stride;
      for (std::uint32_t x = 0; x < width; ++x, in += 4, out += 4) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        out[3] = 255;
      }
    }
    return img;
  }
  if (f.bits_per_pixel != 32 && f.bits_per_pixel != 24 && f.bits_per_pixel != 16) {
    return screen_error("Unsupported pixel format: " + std::to_string(f.bits_per_pixel) + " bits per pixel");
  }
  unsigned bytes = f.bits_per_pixel / 8;
  unsigned rs = mask_shift(f.red_mask), gs = mask_shift(f.green_mask), bs = mask_shift(f.blue_mask);
  unsigned rb = mask_bits(f.red_mask), gb = mask_bits(f.green_mask), bb = mask_bits(f.blue_mask);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* in = data + y * stride;
    for (std::uint32_t x = 0; x < width; ++x, in += bytes, out += 4) {
      std::uint32_t p = 0;
      for (unsigned i = 0; i < bytes; ++i) {
        unsigned shift = f.lsb_first ? 8 * i : 8 * (bytes - 1 - i);
        p |= std::uint32_t{in[i]} << shift;
      }
      out[0] = widen_channel((p & f.red_mask) >> rs, rb);
      out[1] = widen_channel((p & f.green_mask) >> gs, gb);
      out[2] = widen_channel((p & f.blue_mask) >> bs, bb);
      out[3] = 255;
    }
  }
  return img;
}

// The Name of an installed desktop entry, e.g. "org.gnome.TextEditor".
std::optional<std::string> desktop_entry_name(const std::string& app_id) {
  if (app_id.empty()) return std::nullopt;
  std::string desktop_id = app_id + ".desktop";
  GDesktopAppInfo* info = g_desktop_app_info_new(desktop_id.c_str());
  if (info == nullptr) return std::nullopt;
  std::optional<std::string> name;
  if (const char* n = g_app_info_get_name(G_APP_INFO(info)); n != nullptr && *n != '\0') name = utf8::sanitize(n);
  g_object_unref(info);
  return name;
}

}  // namespace

struct Screen::Impl {
  xcb_connection_t* conn = nullptr;
  xcb_ewmh_connection_t ewmh{};
  bool ewmh_ready = false;
  int screen_number = 0;
  xcb_screen_t* screen = nullptr;
  PixelFormat format;
  xcb_atom_t gtk_application_id = XCB_ATOM_NONE;
  bool res_available = false;
  bool randr_monitors = false;
  bool shm_available = false;
  // One shared-memory segment kept for the connection's grabs.
  std::uint8_t* shm_addr = nullptr;
  std::size_t shm_size = 0;
  xcb_shm_seg_t shm_seg = 0;

  ~Impl() {
    release_shm();
    if (ewmh_ready) xcb_ewmh_connection_wipe(&ewmh);
    if (conn != nullptr) xcb_disconnect(conn);
  }

  void release_shm() {
    if (shm_addr == nullptr) return;
    xcb_shm_detach(conn, shm_seg);
    xcb_flush(conn);
    ::shmdt(shm_addr);
    shm_addr = nullptr;
    shm_size = 0;
  }

  xcb_atom_t intern(const char* name) {
    auto cookie = xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(conn, cookie, nullptr));
    return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  // Raw property bytes with their type; nothing when the window or the property is missing.
  struct Property {
    xcb_atom_t type = XCB_ATOM_NONE;
    std::uint8_t format = 0;
    std::string bytes;
  };
  std::optional<Property> property(xcb_window_t w, xcb_atom_t atom, xcb_atom_t type = XCB_GET_PROPERTY_TYPE_ANY) {
    if (atom == XCB_ATOM_NONE) return std::nullopt;
    // At most 64 KiB: enough for any title or class.
    auto cookie = xcb_get_property(conn, 0, w, atom, type, 0, 16384);
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(conn, cookie, nullptr));
    if (!r || r->type == XCB_ATOM_NONE) return std::nullopt;
    Property p;
    p.type = r->type;
    p.format = r->format;
    auto len = xcb_get_property_value_length(r.get());
    const char* v = static_cast<const char*>(xcb_get_property_value(r.get()));
    if (len > 0) p.bytes.assign(v, static_cast<std::size_t>(len));
    return p;
  }

  std::string text_of(const Property& p) {
    if (p.type == XCB_ATOM_STRING) return latin1_to_utf8(p.bytes);
    // UTF8_STRING, and COMPOUND_TEXT (its ASCII part is plain; the rest is
    // replaced where it is not UTF-8).
    return utf8::sanitize(p.bytes);
  }

  std::string title(xcb_window_t w) {
    // A _NET_WM_NAME of another type comes back without its bytes: WM_NAME then.
    if (auto p = property(w, ewmh._NET_WM_NAME, ewmh.UTF8_STRING); p && p->type == ewmh.UTF8_STRING) {
      return utf8::sanitize(p->bytes);
    }
    if (auto p = property(w, XCB_ATOM_WM_NAME)) return text_of(*p);
    return {};
  }

  std::optional<std::uint32_t> pid(xcb_window_t w) {
    if (res_available) {
      xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
      auto cookie = xcb_res_query_client_ids(conn, 1, &spec);
      Reply<xcb_res_query_client_ids_reply_t> r(xcb_res_query_client_ids_reply(conn, cookie, nullptr));
      if (r) {
        for (auto it = xcb_res_query_client_ids_ids_iterator(r.get()); it.rem > 0; xcb_res_client_id_value_next(&it)) {
          if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
              xcb_res_client_id_value_value_length(it.data) >= 1) {
            return *xcb_res_client_id_value_value(it.data);
          }
        }
      }
    }
    std::uint32_t pid = 0;
    if (xcb_ewmh_get_wm_pid_reply(&ewmh, xcb_ewmh_get_wm_pid(&ewmh, w), &pid, nullptr) != 0 && pid != 0) return pid;
    return std::nullopt;
  }

  std::string app_name(xcb_window_t w, const std::optional<std::uint32_t>& pid) {
    if (auto p = property(w, gtk_application_id)) {
      if (auto name = desktop_entry_name(utf8::sanitize(p->bytes))) return *name;
    }
    if (auto p = property(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING); p && p->type == XCB_ATOM_STRING) {
      // "instance\0class\0": the class names the application.
      std::string_view all(p->bytes);
      auto nul = all.find('\0');
      if (nul != std::string_view::npos) {
        std::string_view cls = all.substr(nul + 1);
        if (auto end = cls.find('\0'); end != std::string_view::npos) cls = cls.substr(0, end);
        if (!cls.empty()) return latin1_to_utf8(cls);
      }
    }
    if (pid) {
      if (auto name = process_name(*pid)) return *name;
    }
    return {};
  }

  bool hidden(xcb_window_t w) {
    xcb_ewmh_get_atoms_reply_t state;
    if (xcb_ewmh_get_wm_state_reply(&ewmh, xcb_ewmh_get_wm_state(&ewmh, w), &state, nullptr) == 0) return false;
    bool found = std::find(state.atoms, state.atoms + state.atoms_len, ewmh._NET_WM_STATE_HIDDEN) !=
                 state.atoms + state.atoms_len;
    xcb_ewmh_get_atoms_reply_wipe(&state);
    return found;
  }

  // The window's area with its frame in root coordinates; nothing when it is gone.
  struct Placement {
    Rect rect;
    bool viewable = false;
  };
  std::optional<Placement> placement(xcb_window_t w) {
    auto geo_cookie = xcb_get_geometry(conn, w);
    auto tr_cookie = xcb_translate_coordinates(conn, w, screen->root, 0, 0);
    auto attr_cookie = xcb_get_window_attributes(conn, w);
    auto ext_cookie = xcb_ewmh_get_frame_extents(&ewmh, w);
    Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(conn, geo_cookie, nullptr));
    Reply<xcb_translate_coordinates_reply_t> tr(xcb_translate_coordinates_reply(conn, tr_cookie, nullptr));
    Reply<xcb_get_window_attributes_reply_t> attr(xcb_get_window_attributes_reply(conn, attr_cookie, nullptr));
    xcb_ewmh_get_extents_reply_t ext{};
    bool has_ext = xcb_ewmh_get_frame_extents_reply(&ewmh, ext_cookie, &ext, nullptr) != 0;
    if (!geo || !tr || !attr) return std::nullopt;
    Placement p;
    std::int64_t x = tr->dst_x, y = tr->dst_y, wd = geo->width, ht = geo->height;
    if (has_ext) {
      x -= ext.left;
      y -= ext.top;
      wd += std::int64_t{ext.left} + ext.right;
      ht += std::int64_t{ext.top} + ext.bottom;
    }
    p.rect = Rect{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::uint32_t>(wd),
                  static_cast<std::uint32_t>(ht)};
    p.viewable = attr->map_state == XCB_MAP_STATE_VIEWABLE;
    return p;
  }

  std::optional<WindowEntry> entry(xcb_window_t w) {
    auto place = placement(w);
    if (!place) return std::nullopt;
    WindowEntry e;
    e.id = w;
    e.rect = place->rect;
    e.title = title(w);
    e.pid = pid(w);
    e.own = e.pid && *e.pid == static_cast<std::uint32_t>(::getpid());
    e.app_name = app_name(w, e.pid);
    e.minimized = hidden(w) || !place->viewable;
    return e;
  }

  // The window's ancestor that is a child of the root (its frame under a
  // reparenting window manager); the window itself when it has none.
  xcb_window_t top_level(xcb_window_t w) {
    for (xcb_window_t cur = w;;) {
      Reply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(conn, xcb_query_tree(conn, cur), nullptr));
      if (!t || t->parent == XCB_WINDOW_NONE) return w;
      if (t->parent == screen->root) return cur;
      cur = t->parent;
    }
  }

  // The parts of `area` that windows stacked above `w` cover: the root's
  // children above its top-level window as the server draws them (frames,
  // pop-ups and menus included), and the managed windows above it in the
  // window manager's stacking order.
  std::vector<Rect> covering(xcb_window_t w, const Rect& area) {
    std::vector<Rect> out;
    auto add = [&](const Rect& r) {
      if (Rect c = clip(r, area); c.width > 0 && c.height > 0) out.push_back(c);
    };
    const xcb_window_t top = top_level(w);
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn, xcb_query_tree(conn, screen->root), nullptr));
    if (tree) {
      const xcb_window_t* children = xcb_query_tree_children(tree.get());
      const int n = xcb_query_tree_children_length(tree.get());
      const xcb_window_t* self = std::find(children, children + n, top);
      std::vector<std::pair<xcb_get_window_attributes_cookie_t, xcb_get_geometry_cookie_t>> above;
      for (const xcb_window_t* c = self == children + n ? self : self + 1; c != children + n; ++c) {
        above.emplace_back(xcb_get_window_attributes(conn, *c), xcb_get_geometry(conn, *c));
      }
      for (auto& [attr_cookie, geo_cookie] : above) {
        Reply<xcb_get_window_attributes_reply_t> attr(xcb_get_window_attributes_reply(conn, attr_cookie, nullptr));
        Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(conn, geo_cookie, nullptr));
        // An input-only window draws nothing.
        if (!attr || !geo || attr->map_state != XCB_MAP_STATE_VIEWABLE || attr->_class == XCB_WINDOW_CLASS_INPUT_ONLY) {
          continue;
        }
        add(Rect{geo->x, geo->y, std::uint32_t{geo->width} + 2u * geo->border_width,
                 std::uint32_t{geo->height} + 2u * geo->border_width});
      }
    }
    xcb_ewmh_get_windows_reply_t list;
    if (xcb_ewmh_get_client_list_stacking_reply(&ewmh, xcb_ewmh_get_client_list_stacking(&ewmh, screen_number), &list,
                                                nullptr) != 0) {
      const xcb_window_t* end = list.windows + list.windows_len;
      const xcb_window_t* self = std::find(static_cast<const xcb_window_t*>(list.windows), end, w);
      std::vector<xcb_window_t> above(self == end ? end : self + 1, end);
      xcb_ewmh_get_windows_reply_wipe(&list);
      for (xcb_window_t a : above) {
        if (auto p = placement(a); p && p->viewable && !hidden(a)) add(p->rect);
      }
    }
    return out;
  }

  bool attach_shm(std::size_t size) {
    if (shm_addr != nullptr && shm_size >= size) return true;
    release_shm();
    int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* addr = ::shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      ::shmctl(id, IPC_RMID, nullptr);
      return false;
    }
    xcb_shm_seg_t seg = xcb_generate_id(conn);
    Reply<xcb_generic_error_t> err(xcb_request_check(conn, xcb_shm_attach_checked(conn, seg, id, 0)));
    // Marked for removal at once: it goes away when both sides have detached.
    ::shmctl(id, IPC_RMID, nullptr);
    if (err) {
      ::shmdt(addr);
      return false;
    }
    shm_addr = static_cast<std::uint8_t*>(addr);
    shm_size = size;
    shm_seg = seg;
    return true;
  }

  Result<RgbaImage> grab(const Rect& r) {
    if (r.width == 0 || r.height == 0) return screen_error("Nothing of the area is on the screen");
    std::size_t size = format.stride(r.width) * r.height;
    if (shm_available) {
      if (attach_shm(size)) {
        auto cookie =
            xcb_shm_get_image(conn, screen->root, static_cast<std::int16_t>(r.x), static_cast<std::int16_t>(r.y),
                              static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height), ~0u,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, shm_seg, 0);
        Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(conn, cookie, nullptr));
        if (reply) return to_rgba(format, shm_addr, size, r.width, r.height);
      }
      // A server on another machine cannot share memory with us.
      shm_available = false;
      release_shm();
    }
    auto cookie = xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<std::int16_t>(r.x),
                                static_cast<std::int16_t>(r.y), static_cast<std::uint16_t>(r.width),
                                static_cast<std::uint16_t>(r.height), ~0u);
    xcb_generic_error_t* raw_err = nullptr;
    Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(conn, cookie, &raw_err));
    Reply<xcb_generic_error_t> err(raw_err);
    if (!reply) {
      return screen_error(err ? "The X server refused the image request (error " + std::to_string(err->error_code) + ")"
                              : "The connection to the X server was lost");
    }
    return to_rgba(format, xcb_get_image_data(reply.get()),
                   static_cast<std::size_t>(xcb_get_image_data_length(reply.get())), r.width, r.height);
  }
};

Screen::Screen(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Screen::~Screen() = default;

Result<std::unique_ptr<Screen>> Screen::open() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return screen_error("No X display: DISPLAY is not set");
  auto impl = std::make_unique<Impl>();
  impl->conn = xcb_connect(display, &impl->screen_number);
  if (int e = xcb_connection_has_error(impl->conn); e != 0) {
    return screen_error(std::string("Cannot connect to the X display ") + display + " (error " + std::to_string(e) +
                        ")");
  }
  const xcb_setup_t* setup = xcb_get_setup(impl->conn);
  auto it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < impl->screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return screen_error("The X display has no screen " + std::to_string(impl->screen_number));
  impl->screen = it.data;

  // Pixel layout of the root's depth and visual.
  impl->format.lsb_first = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
    if (f.data->depth == impl->screen->root_depth) {
      impl->format.bits_per_pixel = f.data->bits_per_pixel;
      impl->format.scanline_pad = f.data->scanline_pad;
    }
  }
  for (auto d = xcb_screen_allowed_depths_iterator(impl->screen); d.rem > 0; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == impl->screen->root_visual) {
        impl->format.red_mask = v.data->red_mask;
        impl->format.green_mask = v.data->green_mask;
        impl->format.blue_mask = v.data->blue_mask;
      }
    }
  }

  xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(impl->conn, &impl->ewmh);
  if (xcb_ewmh_init_atoms_replies(&impl->ewmh, cookies, nullptr) == 0) {
    return screen_error("Cannot read the window manager's atoms");
  }
  impl->ewmh_ready = true;
  impl->gtk_application_id = impl->intern("_GTK_APPLICATION_ID");

  if (const auto* ext = xcb_get_extension_data(impl->conn, &xcb_res_id); ext != nullptr && ext->present) {
    Reply<xcb_res_query_version_reply_t> v(
        xcb_res_query_version_reply(impl->conn, xcb_res_query_version(impl->conn, 1, 2), nullptr));
    impl->res_available = v && (v->server_major > 1 || (v->server_major == 1 && v->server_minor >= 2));
  }
  if (const auto* ext = xcb_get_extension_data(impl->conn, &xcb_randr_id); ext != nullptr && ext->present) {
    Reply<xcb_randr_query_version_reply_t> v(
        xcb_randr_query_version_reply(impl->conn, xcb_randr_query_version(impl->conn, 1, 5), nullptr));
    impl->randr_monitors = v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5));
  }
  if (const auto* ext = xcb_get_extension_data(impl->conn, &xcb_shm_id); ext != nullptr && ext->present) {
    Reply<xcb_shm_query_version_reply_t> v(
        xcb_shm_query_version_reply(impl->conn, xcb_shm_query_version(impl->conn), nullptr));
    impl->shm_available = v != nullptr;
  }
  return std::unique_ptr<Screen>(new Screen(std::move(impl)));
}

Rect Screen::root_rect() const { return Rect{0, 0, impl_->screen->width_in_pixels, impl_->screen->height_in_pixels}; }

std::optional<std::uint32_t> Screen::active_window() {
  xcb_window_t w = XCB_WINDOW_NONE;
  if (xcb_ewmh_get_active_window_reply(&impl_->ewmh, xcb_ewmh_get_active_window(&impl_->ewmh, impl_->screen_number), &w,
                                       nullptr) == 0 ||
      w == XCB_WINDOW_NONE) {
    return std::nullopt;
  }
  // Some window managers leave the id of a window that has gone.
  Reply<xcb_get_window_attributes_reply_t> alive(
      xcb_get_window_attributes_reply(impl_->conn, xcb_get_window_attributes(impl_->conn, w), nullptr));
  if (!alive) return std::nullopt;
  return w;
}

Result<std::vector<WindowEntry>> Screen::list_windows() {
  if (xcb_connection_has_error(impl_->conn) != 0) return screen_error("The connection to the X server was lost");
  xcb_ewmh_get_windows_reply_t list;
  std::vector<xcb_window_t> ids;
  if (xcb_ewmh_get_client_list_stacking_reply(
          &impl_->ewmh, xcb_ewmh_get_client_list_stacking(&impl_->ewmh, impl_->screen_number), &list, nullptr) != 0) {
    // Bottom to top: reversed, the topmost comes first.
    ids.assign(std::make_reverse_iterator(list.windows + list.windows_len), std::make_reverse_iterator(list.windows));
    xcb_ewmh_get_windows_reply_wipe(&list);
  } else if (xcb_ewmh_get_client_list_reply(&impl_->ewmh, xcb_ewmh_get_client_list(&impl_->ewmh, impl_->screen_number),
                                            &list, nullptr) != 0) {
    ids.assign(list.windows, list.windows + list.windows_len);
    xcb_ewmh_get_windows_reply_wipe(&list);
  }
  if (xcb_connection_has_error(impl_->conn) != 0) return screen_error("The connection to the X server was lost");
  std::vector<WindowEntry> out;
  out.reserve(ids.size());
  for (xcb_window_t w : ids) {
    if (auto e = impl_->entry(w)) out.push_back(std::move(*e));
  }
  return out;
}

std::optional<WindowEntry> Screen::window(std::uint32_t id) { return impl_->entry(id); }

Result<RgbaImage> Screen::capture_window(std::uint32_t id) {
  auto place = impl_->placement(id);
  if (!place) return screen_error("The window no longer exists");
  if (!place->viewable || impl_->hidden(id)) return screen_error("The window is minimized or not on the screen");
  Rect r = clip(place->rect, root_rect());
  if (r.width == 0 || r.height == 0) return screen_error("The window is entirely off-screen");
  // The grab is of the root: whatever lies over the window is in it, and
  // must not be stored under this window's title. The server is held while
  // the two are read, so no window can come or go in between.
  xcb_grab_server(impl_->conn);
  const std::vector<Rect> covered = impl_->covering(id, r);
  // Nothing of it shows (the program's own window over it, say): the
  // picture would be black through and through.
  if (covers(covered, r)) {
    xcb_ungrab_server(impl_->conn);
    xcb_flush(impl_->conn);
    return screen_error("The window is entirely covered by other windows");
  }
  auto image = impl_->grab(r);
  xcb_ungrab_server(impl_->conn);
  xcb_flush(impl_->conn);
  if (!image.ok()) return image;
  for (const Rect& c : covered) blank(image.value(), r, c);
  return image;
}

Result<std::vector<Monitor>> Screen::list_monitors() {
  std::vector<Monitor> out;
  if (impl_->randr_monitors) {
    auto cookie = xcb_randr_get_monitors(impl_->conn, impl_->screen->root, 1);
    Reply<xcb_randr_get_monitors_reply_t> r(xcb_randr_get_monitors_reply(impl_->conn, cookie, nullptr));
    if (r) {
      std::vector<std::pair<xcb_get_atom_name_cookie_t, Monitor>> pending;
      for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
        Monitor m;
        m.rect = Rect{it.data->x, it.data->y, it.data->width, it.data->height};
        m.primary = it.data->primary != 0;
        pending.emplace_back(xcb_get_atom_name(impl_->conn, it.data->name), std::move(m));
      }
      for (auto& [cookie_name, m] : pending) {
        Reply<xcb_get_atom_name_reply_t> n(xcb_get_atom_name_reply(impl_->conn, cookie_name, nullptr));
        if (n) {
          m.name = utf8::sanitize(std::string_view(xcb_get_atom_name_name(n.get()),
                                                   static_cast<std::size_t>(xcb_get_atom_name_name_length(n.get()))));
        }
        out.push_back(std::move(m));
      }
      std::stable_partition(out.begin(), out.end(), [](const Monitor& m) { return m.primary; });
    }
  }
  if (xcb_connection_has_error(impl_->conn) != 0) return screen_error("The connection to the X server was lost");
  if (out.empty()) out.push_back(Monitor{"screen", root_rect(), true});
  return out;
}

Result<RgbaImage> Screen::capture_monitor(const Monitor& monitor) { return capture_area(monitor.rect); }

Result<RgbaImage> Screen::capture_area(const Rect& area) { return impl_->grab(clip(area, root_rect())); }

std::optional<std::string> process_name(std::uint32_t pid) {
  std::string base = "/proc/" + std::to_string(pid);
  std::string target(4096, '\0');
  ssize_t n = ::readlink((base + "/exe").c_str(), target.data(), target.size());
  if (n > 0) {
    target.resize(static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (target.size() > kDeleted.size() && target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
    auto slash = target.rfind('/');
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (!name.empty()) return utf8::sanitize(name);
  }
  // The link is refused for processes of other users; comm is readable.
  std::ifstream comm(base + "/comm");
  std::string name;
  if (comm && std::getline(comm, name) && !name.empty()) return utf8::sanitize(name);
  return std::nullopt;
}

}  // namespace tessaryn::platform
