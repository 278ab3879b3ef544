# Text recognition: Tesseract 5 with the language data of the user's locale.
pkg_check_modules(TESSERACT REQUIRED IMPORTED_TARGET tesseract)
tessaryn_area(platform_ocr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ocr.cpp
  DEPS tessaryn_platform_pdf
  PRIVATE_DEPS PkgConfig::TESSERACT fmt::fmt)
# Tesseract's parallel regions run on libgomp; the engine turns them off for
# its own thread (see ocr.cpp), which needs the OpenMP runtime's calls.
find_package(OpenMP REQUIRED COMPONENTS CXX)
target_link_libraries(tessaryn_platform_ocr PRIVATE OpenMP::OpenMP_CXX)
