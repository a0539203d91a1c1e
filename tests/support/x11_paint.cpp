/*
 * Paints onto an X root window over an XCB connection, and runs such painting in a forked child so
 * the screen content keeps changing. RootPainter opens the connection, finds the root of the
 * screen named by the display string and makes one graphics context, which fill sets to each new
 * colour. sync makes a round trip, so every earlier request is done when it returns.
 * ScreenAnimator forks, and the child paints in an endless loop until its parent kills it.
 */
#include "support/x11_paint.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>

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
  // Steps to the screen number parsed from the display string, e.g. ":1.1" gives screen 1.
  for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
  impl_->root = it.data->root;
  impl_->gc = xcb_generate_id(impl_->c);
  // Foreground 0 and no GraphicsExpose events, given in the order of their mask bits.
  std::uint32_t values[] = {0, 0};
  xcb_create_gc(impl_->c, impl_->gc, impl_->root, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values);
}

RootPainter::~RootPainter() {
  // Waits for pending fills, so they reach the server before the connection closes.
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
  // The reply to a GetInputFocus round trip is thrown away; its arrival shows the server has
  // handled every earlier request.
  std::free(xcb_get_input_focus_reply(impl_->c, xcb_get_input_focus(impl_->c), nullptr));
}

ScreenAnimator::ScreenAnimator(const std::string& display, int width, int height) {
  pid_ = ::fork();
  // The parent, or a failed fork (-1), returns at once; the child never leaves this constructor
  // normally.
  if (pid_ != 0) return;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  RootPainter paint(display);
  // A fixed seed, so every run draws the same sequence.
  std::mt19937 rng(42);
  for (int tick = 0;; ++tick) {
    for (int i = 0; i < 40; ++i) {
      int w = 8 + int(rng() % 160), h = 8 + int(rng() % 120);
      paint.fill(int(rng() % unsigned(width)), int(rng() % unsigned(height)), w, h, rng() & 0xffffff);
    }
    // The band moves 8 px per tick and wraps, e.g. tick 100 on a width of 640 draws at x 160.
    const int band = (tick * 8) % width;
    paint.fill(band, 0, 8, height, 0x10c0f0 ^ (tick * 0x010203));
    paint.sync();
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
}

ScreenAnimator::~ScreenAnimator() {
  // There is no child to stop when fork failed.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace tuvra::test
