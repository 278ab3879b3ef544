# Opening files with the desktop's default application, through GIO.
pkg_check_modules(SHELL_OPEN_GIO REQUIRED IMPORTED_TARGET gio-2.0)
tessaryn_area(platform_shell_open
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_open.cpp
  DEPS tessaryn_error
  PRIVATE_DEPS PkgConfig::SHELL_OPEN_GIO)
