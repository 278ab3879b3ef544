# PDF pages: poppler for documents, text and bitmaps, libturbojpeg for JPEG.
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
tessaryn_area(platform_pdf
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pdf_render.cpp
  DEPS tessaryn_util
  PRIVATE_DEPS PkgConfig::POPPLER_CPP PkgConfig::TURBOJPEG fmt::fmt)
