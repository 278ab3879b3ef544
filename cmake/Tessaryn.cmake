# Helpers shared by the subsystem build files.
include_guard(GLOBAL)

# tessaryn_area(NAME SOURCES a.cpp b.cpp DEPS target... )
# One static library per subsystem; tessaryn_lib gathers them all.
function(tessaryn_area name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(tessaryn_${name} STATIC ${A_SOURCES})
  target_include_directories(tessaryn_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tessaryn_${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  set_property(GLOBAL APPEND PROPERTY TESSARYN_AREAS tessaryn_${name})
endfunction()

# tessaryn_test(NAME LABEL area SOURCES ... LIBS ... [ENV VAR=value ...] [NO_DISCOVER])
# A GoogleTest program whose cases are registered with ctest under the area label.
function(tessaryn_test name)
  cmake_parse_arguments(T "NO_DISCOVER" "LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "tessaryn_test(${name}) needs a LABEL")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  set(env "TESSARYN_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "TESSARYN_BINARY_DIR=${CMAKE_BINARY_DIR}" ${T_ENV})
  if(T_NO_DISCOVER)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} ENVIRONMENT "${env}" TIMEOUT ${T_TIMEOUT})
  else()
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${T_LABEL} ENVIRONMENT "${env}" TIMEOUT ${T_TIMEOUT})
  endif()
endfunction()

# tessaryn_bench(NAME SOURCES ... LIBS ...)
function(tessaryn_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
