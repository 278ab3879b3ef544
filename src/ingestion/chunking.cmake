# Token-counted chunking: the cl100k_base tokenizer and the chunker.
# The vocabulary comes from the locked npm package and is turned into a C++
# source in the build tree; nothing generated is kept in the repository.
pkg_check_modules(CHUNKING_PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(cl100k_json ${TESSARYN_NODE_MODULES}/tiktoken/encoders/cl100k_base.json)
set(cl100k_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/cl100k_vocab.cpp)
add_custom_command(OUTPUT ${cl100k_cpp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/gen_cl100k.py ${cl100k_json} ${cl100k_cpp}
  DEPENDS ${cl100k_json} ${PROJECT_SOURCE_DIR}/scripts/gen_cl100k.py
  COMMENT "Embedding the cl100k_base vocabulary"
  VERBATIM)

tessaryn_area(chunking
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tokenizer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chunker.cpp
    ${cl100k_cpp}
  DEPS tessaryn_util tessaryn_error nlohmann_json::nlohmann_json
  PRIVATE_DEPS PkgConfig::CHUNKING_PCRE2)
