# Helpers shared by the subsystem build files.
include_guard(GLOBAL)

# Fails the configure step for a listed file that does not exist: a source
# that went missing must never drop a library or a test in silence.
function(tessaryn_require_sources)
  foreach(_src IN LISTS ARGN)
    if(IS_ABSOLUTE ${_src})
      set(_abs ${_src})
    else()
      set(_abs ${CMAKE_CURRENT_SOURCE_DIR}/${_src})
    endif()
    if(NOT EXISTS ${_abs} AND NOT _src MATCHES "^\\$<" AND NOT _src MATCHES "^${CMAKE_BINARY_DIR}")
      message(FATAL_ERROR "missing source ${_src} (listed in ${CMAKE_CURRENT_LIST_FILE})")
    endif()
  endforeach()
endfunction()

# tessaryn_area(NAME SOURCES a.cpp b.cpp DEPS target... )
# One static library per subsystem; tessaryn_lib gathers them all.
function(tessaryn_area name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT A_SOURCES)
    message(FATAL_ERROR "tessaryn_${name} lists no sources")
  endif()
  tessaryn_require_sources(${A_SOURCES})
  add_library(tessaryn_${name} STATIC ${A_SOURCES})
  target_include_directories(tessaryn_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tessaryn_${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  set_property(GLOBAL APPEND PROPERTY TESSARYN_AREAS tessaryn_${name})
endfunction()

# tessaryn_test(NAME LABEL area SOURCES ... LIBS ... [ENV VAR=value ...] [NO_DISCOVER [COST seconds]])
# A GoogleTest program whose cases are registered with ctest under the area label.
# COST, its usual run time, lets ctest start the longest programs first: a
# fresh build has no timings of its own, and long programs started last
# leave the other cores idle at the end.
function(tessaryn_test name)
  cmake_parse_arguments(T "NO_DISCOVER" "LABEL;TIMEOUT;COST" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "tessaryn_test(${name}) needs a LABEL")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT T_SOURCES)
    message(FATAL_ERROR "test ${name} lists no sources")
  endif()
  tessaryn_require_sources(${T_SOURCES})
  add_executable(${name} ${T_SOURCES})
  if(T_NO_DISCOVER)
    target_link_libraries(${name} PRIVATE ${T_LIBS} tessaryn_test_headers tessaryn_test_skip_main)
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} tessaryn_test_headers GTest::gtest_main)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  # GoogleTest's, GoogleMock's, the JSON and logging libraries' headers,
  # parsed once per build instead of once per program. The program's flags
  # (-O0 among them) must match the headers', so both take them from
  # tessaryn_test_headers.
  target_precompile_headers(${name} REUSE_FROM tessaryn_test_pch)
  # The environment is set by the program itself before main, so the cases
  # see it under ctest and when run by hand alike.
  set(env_src ${CMAKE_CURRENT_BINARY_DIR}/${name}_env.cpp)
  set(env_code "#include <cstdlib>\nnamespace {\nstruct TestEnv {\n  TestEnv() {\n")
  foreach(kv "TESSARYN_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "TESSARYN_BINARY_DIR=${CMAKE_BINARY_DIR}" ${T_ENV})
    string(FIND "${kv}" "=" eq)
    string(SUBSTRING "${kv}" 0 ${eq} key)
    math(EXPR vstart "${eq} + 1")
    string(SUBSTRING "${kv}" ${vstart} -1 value)
    string(APPEND env_code "    ::setenv(R\"tessaryn(${key})tessaryn\", R\"tessaryn(${value})tessaryn\", 0);\n")
  endforeach()
  string(APPEND env_code "  }\n} test_env;\n}  // namespace\n")
  file(GENERATE OUTPUT ${env_src} CONTENT "${env_code}")
  target_sources(${name} PRIVATE ${env_src})
  if(T_NO_DISCOVER)
    add_test(NAME ${name} COMMAND ${name})
    # 77 is tests/support/skip_code.h's: a case skipped, none failed.
    set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77)
    if(T_COST)
      set_tests_properties(${name} PROPERTIES COST ${T_COST})
    endif()
  else()
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  endif()
endfunction()

# tessaryn_bench(NAME SOURCES ... LIBS ...)
function(tessaryn_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  tessaryn_require_sources(${B_SOURCES})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/bench)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
