#include "support/x11_paint.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <stdexcept>

namespace tuvra::test {

struct RootPainter::Impl {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  xcb_gcontext_t gc = 0;
};

RootPainter::RootPainter(const std::string& display) : impl_(std::make_unique<Impl>()) {
  int screen_number = 0;
  impl_->c = xcb_connect(display.c_str(), &screen_number);
  if (xcb_connection_has_error(impl_->c)) {
    xcb_disconnect(impl_->c);
    throw std::runtime_error("cannot open display " + display);
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(impl_->c));
  for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
  impl_->root = it.data->root;
  impl_->gc = xcb_generate_id(impl_->c);
  std::uint32_t values[] = {0, 0};
  xcb_create_gc(impl_->c, impl_->gc, impl_->root, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values);
}

RootPainter::~RootPainter() {
  sync();
  xcb_disconnect(impl_->c);
}

void RootPainter::fill(int x, int y, int width, int height, std::uint32_t rgb) {
  xcb_change_gc(impl_->c, impl_->gc, XCB_GC_FOREGROUND, &rgb);
  xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                    static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
  xcb_poly_fill_rectangle(impl_->c, impl_->root, impl_->gc, 1, &r);
}

void RootPainter::sync() {
  std::free(xcb_get_input_focus_reply(impl_->c, xcb_get_input_focus(impl_->c), nullptr));
}

}  // namespace tuvra::test
