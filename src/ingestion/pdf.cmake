# PDF extraction: the text layer, model OCR of rendered pages, local OCR,
# ligature repair and OCR clean-up.

pkg_check_modules(PDF_ICU REQUIRED IMPORTED_TARGET icu-uc)
tessaryn_area(extraction_pdf
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/pdf_unicode.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ligatures.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ocr_cleanup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/model_ocr.cpp
    ${CMAKE_CURRENT_LIST_DIR}/windows_ocr.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pdf_extractor.cpp
  DEPS tessaryn_util tessaryn_runtime tessaryn_llm tessaryn_platform_pdf tessaryn_platform_ocr
  PRIVATE_DEPS PkgConfig::PDF_ICU fmt::fmt)
