# The credential store: the desktop's Secret Service through libsecret.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
tessaryn_area(platform_secret
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/secret_store.cpp
  DEPS tessaryn_error
  PRIVATE_DEPS PkgConfig::LIBSECRET)
