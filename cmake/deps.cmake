# System libraries of the platform layer and the media stack, as one interface target.
pkg_check_modules(TUVRA_PKGS REQUIRED IMPORTED_TARGET
  gtk+-3.0
  webkit2gtk-4.1
  gio-2.0
  gio-unix-2.0
  x11
  xext
  xrandr
  xtst
  xkbcommon
  xkbcommon-x11
  x11-xcb
  xcb
  xcb-randr
  xcb-shm
  xcb-xkb
  xcb-xtest
  gstreamer-1.0
  gstreamer-app-1.0
  gstreamer-sdp-1.0
  gstreamer-webrtc-1.0
  gstreamer-webrtc-nice-1.0
  gstreamer-rtp-1.0
  nice
  vpx
  libargon2
  libsecret-1
  libsystemd
  ayatana-appindicator3-0.1
  libbrotlidec
  libbrotlienc
  openssl)
find_library(MINIUPNPC_LIB miniupnpc REQUIRED)
find_library(YUV_LIB yuv REQUIRED)
add_library(tuvra_deps INTERFACE)
target_link_libraries(tuvra_deps INTERFACE PkgConfig::TUVRA_PKGS ${MINIUPNPC_LIB} ${YUV_LIB})
