# Media extraction: FFmpeg as a child process, video, audio and image text.

pkg_check_modules(MEDIA_GIO REQUIRED IMPORTED_TARGET gio-2.0)
tessaryn_area(extraction_media
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ffmpeg.cpp
    ${CMAKE_CURRENT_LIST_DIR}/media_pattern.cpp
    ${CMAKE_CURRENT_LIST_DIR}/media_text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/media_extractor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/audio_transcript.cpp
    ${CMAKE_CURRENT_LIST_DIR}/audio_extractor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/video_extractor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/image_extractor.cpp
  DEPS tessaryn_util tessaryn_llm tessaryn_state
  PRIVATE_DEPS PkgConfig::MEDIA_GIO)
