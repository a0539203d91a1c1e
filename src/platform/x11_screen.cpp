#include "platform/x11_screen.hpp"

#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace tuvra::platform {
namespace {

// XCB hands errors back per request, so no process-wide handler can end the
// process on an X error; these only turn them into texts.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

std::string_view x_error_name(std::uint8_t code) {
  static constexpr std::string_view kNames[] = {
      "Success",   "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
      "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
      "BadColor",  "BadGC",      "BadIDChoice", "BadName",     "BadLength", "BadImplementation"};
  if (code < std::size(kNames)) return kNames[code];
  return "extension error";
}

std::string x_error_text(const xcb_generic_error_t* error, std::string_view request) {
  return fmt::format("X error {} ({}) on {}", x_error_name(error->error_code), error->error_code, request);
}

// The error of a failed reply: the X error, or the connection's state.
std::string failed_reply_text(xcb_connection_t* c, xcb_generic_error_t* error, std::string_view request) {
  if (error) {
    std::string text = x_error_text(error, request);
    std::free(error);
    return text;
  }
  return fmt::format("X connection lost during {} (xcb error {})", request, xcb_connection_has_error(c));
}

class Connection {
 public:
  static std::expected<Connection, std::string> open() {
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    if (int err = xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      return std::unexpected(fmt::format("cannot open X display (xcb error {})", err));
    }
    const xcb_setup_t* setup = xcb_get_setup(c);
    auto it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem <= 0 || !it.data) {
      xcb_disconnect(c);
      return std::unexpected(std::string("X display has no such screen"));
    }
    return Connection(c, it.data);
  }
  Connection(Connection&& o) noexcept : c_(std::exchange(o.c_, nullptr)), screen_(o.screen_) {}
  Connection& operator=(Connection&&) = delete;
  ~Connection() {
    if (c_) xcb_disconnect(c_);
  }
  xcb_connection_t* get() const { return c_; }
  const xcb_screen_t* screen() const { return screen_; }

 private:
  Connection(xcb_connection_t* c, const xcb_screen_t* s) : c_(c), screen_(s) {}
  xcb_connection_t* c_;
  const xcb_screen_t* screen_;
};

std::string atom_name(xcb_connection_t* c, xcb_atom_t atom) {
  xcb_generic_error_t* error = nullptr;
  XcbReply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), &error));
  std::free(error);
  if (!reply) return {};
  return std::string(xcb_get_atom_name_name(reply.get()),
                     static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

// The root window's pixel layout, when it is one we can hand on as 4-byte pixels.
std::expected<PixelOrder, std::string> root_pixel_order(const Connection& conn) {
  const xcb_setup_t* setup = xcb_get_setup(conn.get());
  const xcb_screen_t* screen = conn.screen();
  int bpp = 0;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
    if (f.data->depth == screen->root_depth) bpp = f.data->bits_per_pixel;
  }
  const xcb_visualtype_t* visual = nullptr;
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0 && !visual; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == screen->root_visual) {
        visual = v.data;
        break;
      }
    }
  }
  if (!visual) return std::unexpected(std::string("root visual not found"));
  auto unsupported = [&] {
    return std::unexpected(fmt::format(
        "unsupported pixel format: depth {}, {} bpp, {} first, masks {:x}/{:x}/{:x}", screen->root_depth, bpp,
        setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST ? "LSB" : "MSB", visual->red_mask,
        visual->green_mask, visual->blue_mask));
  };
  if (bpp != 32 || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return unsupported();
  if (visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 && visual->blue_mask == 0xff) {
    return PixelOrder::Bgra;
  }
  if (visual->red_mask == 0xff && visual->green_mask == 0xff00 && visual->blue_mask == 0xff0000) {
    return PixelOrder::Rgba;
  }
  return unsupported();
}

}  // namespace

std::expected<std::vector<ScreenMonitor>, std::string> x11_active_monitors() {
  auto conn = Connection::open();
  if (!conn) return std::unexpected(conn.error());
  xcb_connection_t* c = conn->get();
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
  if (!ext || !ext->present) return std::unexpected(std::string("RandR extension not available"));
  xcb_generic_error_t* error = nullptr;
  XcbReply<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), &error));
  if (!version) return std::unexpected(failed_reply_text(c, error, "RandR QueryVersion"));
  if (version->major_version < 1 || (version->major_version == 1 && version->minor_version < 5)) {
    return std::unexpected(fmt::format("RandR {}.{} has no monitors (1.5 needed)", version->major_version,
                                       version->minor_version));
  }
  XcbReply<xcb_randr_get_monitors_reply_t> reply(
      xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, conn->screen()->root, 1), &error));
  if (!reply) return std::unexpected(failed_reply_text(c, error, "RandR GetMonitors"));
  std::vector<ScreenMonitor> monitors;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    monitors.push_back(
        {atom_name(c, it.data->name), it.data->x, it.data->y, it.data->width, it.data->height});
  }
  return monitors;
}

struct ScreenGrab::Impl {
  Impl(Connection conn, Method method, PixelOrder order)
      : conn(std::move(conn)), method(method), order(order) {}
  ~Impl() {
    if (attached) xcb_shm_detach(conn.get(), segment);
    if (shm_addr) ::shmdt(shm_addr);
    if (attached) xcb_flush(conn.get());
  }
  Connection conn;
  Method method;
  PixelOrder order;
  std::int16_t x = 0, y = 0;
  std::uint16_t width = 0, height = 0;
  std::size_t frame_bytes = 0;
  xcb_shm_seg_t segment = 0;
  void* shm_addr = nullptr;
  bool attached = false;
};

ScreenGrab::ScreenGrab(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScreenGrab::~ScreenGrab() = default;
PixelOrder ScreenGrab::order() const { return impl_->order; }
ScreenGrab::Method ScreenGrab::method() const { return impl_->method; }

std::expected<std::unique_ptr<ScreenGrab>, std::string> ScreenGrab::open(Method method, std::int32_t x,
                                                                         std::int32_t y, std::uint32_t width,
                                                                         std::uint32_t height) {
  using Lim16 = std::numeric_limits<std::int16_t>;
  if (x < Lim16::min() || x > Lim16::max() || y < Lim16::min() || y > Lim16::max() || width == 0 ||
      height == 0 || width > 0xffff || height > 0xffff) {
    return std::unexpected(
        fmt::format("rectangle {}x{} @ ({},{}) outside the X protocol's range", width, height, x, y));
  }
  auto conn = Connection::open();
  if (!conn) return std::unexpected(conn.error());
  auto order = root_pixel_order(*conn);
  if (!order) return std::unexpected(order.error());
  xcb_connection_t* c = conn->get();
  if (method == Method::SharedMemory) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shm_id);
    if (!ext || !ext->present) return std::unexpected(std::string("MIT-SHM extension not available"));
    xcb_generic_error_t* error = nullptr;
    XcbReply<xcb_shm_query_version_reply_t> version(
        xcb_shm_query_version_reply(c, xcb_shm_query_version(c), &error));
    if (!version) return std::unexpected(failed_reply_text(c, error, "MIT-SHM QueryVersion"));
  }
  auto impl = std::make_unique<Impl>(std::move(*conn), method, *order);
  impl->x = static_cast<std::int16_t>(x);
  impl->y = static_cast<std::int16_t>(y);
  impl->width = static_cast<std::uint16_t>(width);
  impl->height = static_cast<std::uint16_t>(height);
  impl->frame_bytes = static_cast<std::size_t>(width) * height * 4;
  return std::unique_ptr<ScreenGrab>(new ScreenGrab(std::move(impl)));
}

std::expected<void, std::string> ScreenGrab::start() {
  Impl& s = *impl_;
  if (s.method != Method::SharedMemory || s.attached) return {};
  xcb_connection_t* c = s.conn.get();
  int id = ::shmget(IPC_PRIVATE, s.frame_bytes, IPC_CREAT | 0600);
  if (id < 0) return std::unexpected(fmt::format("shmget: {}", std::strerror(errno)));
  void* addr = ::shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    int err = errno;
    ::shmctl(id, IPC_RMID, nullptr);
    return std::unexpected(fmt::format("shmat: {}", std::strerror(err)));
  }
  s.shm_addr = addr;
  s.segment = xcb_generate_id(c);
  xcb_generic_error_t* error = xcb_request_check(c, xcb_shm_attach_checked(c, s.segment, id, 0));
  // Both sides hold the segment now (or the server never will): its id can go.
  ::shmctl(id, IPC_RMID, nullptr);
  if (error || xcb_connection_has_error(c))
    return std::unexpected(failed_reply_text(c, error, "MIT-SHM Attach"));
  s.attached = true;
  return {};
}

std::expected<void, std::string> ScreenGrab::grab(std::vector<std::uint8_t>& out) {
  Impl& s = *impl_;
  xcb_connection_t* c = s.conn.get();
  xcb_generic_error_t* error = nullptr;
  if (s.method == Method::SharedMemory) {
    if (!s.attached) return std::unexpected(std::string("shared memory segment not attached"));
    XcbReply<xcb_shm_get_image_reply_t> reply(
        xcb_shm_get_image_reply(c,
                                xcb_shm_get_image(c, s.conn.screen()->root, s.x, s.y, s.width, s.height, ~0u,
                                                  XCB_IMAGE_FORMAT_Z_PIXMAP, s.segment, 0),
                                &error));
    if (!reply) return std::unexpected(failed_reply_text(c, error, "MIT-SHM GetImage"));
    if (reply->size != s.frame_bytes) {
      return std::unexpected(
          fmt::format("MIT-SHM GetImage returned {} bytes, expected {}", reply->size, s.frame_bytes));
    }
    const auto* bytes = static_cast<const std::uint8_t*>(s.shm_addr);
    out.assign(bytes, bytes + s.frame_bytes);
    return {};
  }
  XcbReply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s.conn.screen()->root, s.x, s.y, s.width, s.height, ~0u),
      &error));
  if (!reply) return std::unexpected(failed_reply_text(c, error, "GetImage"));
  auto length = static_cast<std::size_t>(xcb_get_image_data_length(reply.get()));
  if (length != s.frame_bytes) {
    return std::unexpected(fmt::format("GetImage returned {} bytes, expected {}", length, s.frame_bytes));
  }
  const std::uint8_t* bytes = xcb_get_image_data(reply.get());
  out.assign(bytes, bytes + length);
  return {};
}

}  // namespace tuvra::platform
