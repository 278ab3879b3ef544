# Screen capture on X11: windows, processes and monitors over xcb (EWMH,
# X-Resource, RandR, MIT-SHM), PNG files through libpng.
pkg_check_modules(SCREEN_XCB REQUIRED IMPORTED_TARGET xcb xcb-ewmh xcb-randr xcb-res xcb-shm)
pkg_check_modules(SCREEN_PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(SCREEN_GIO REQUIRED IMPORTED_TARGET gio-unix-2.0)
tessaryn_area(platform_screen
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/screen.cpp ${CMAKE_CURRENT_LIST_DIR}/png.cpp
  DEPS tessaryn_error tessaryn_util
  PRIVATE_DEPS PkgConfig::SCREEN_XCB PkgConfig::SCREEN_PNG PkgConfig::SCREEN_GIO)
