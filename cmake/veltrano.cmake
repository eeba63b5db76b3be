# Helpers shared by every folder's CMakeLists.txt.

# GCC 12 reports false maybe-uninitialized (-O1 with the sanitizers) and restrict
# (-O3, std::string concatenation) warnings from inside libstdc++.
set(VELTRANO_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-maybe-uninitialized -Wno-restrict)

# veltrano_library(NAME [DEPS targets...] [PRIVATE_DEPS targets...])
# One static library of all .cpp files in the calling folder (not its
# subfolders). Headers are included as "<folder>/<file>.h" from src/.
function(veltrano_library name)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_compile_options(${name} PRIVATE ${VELTRANO_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# veltrano_test_label(LABEL files...)
# Before veltrano_test_suite in the same folder: the tests of these files carry
# LABEL instead of the suite's own (one executable, several themes for ctest -L).
function(veltrano_test_label label)
  set(VELTRANO_TEST_GROUPS ${VELTRANO_TEST_GROUPS} ${label} PARENT_SCOPE)
  set(VELTRANO_TEST_GROUP_${label} ${ARGN} PARENT_SCOPE)
endfunction()

# The gtest filter that selects the test suites defined in `files`.
function(veltrano_gtest_filter out)
  set(patterns)
  foreach(f IN LISTS ARGN)
    file(STRINGS "${CMAKE_CURRENT_SOURCE_DIR}/${f}" lines
      REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\([ \t]*[A-Za-z0-9_]+")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*[A-Z_]+\\([ \t]*([A-Za-z0-9_]+).*" "\\1" suite "${line}")
      list(APPEND patterns "${suite}.*" "*/${suite}.*" "${suite}/*")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES patterns)
  list(JOIN patterns ":" joined)
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()

# veltrano_test_suite(AREA [LIBS targets...] [SOURCES extra...] [PROPERTIES ctest properties...])
# One GoogleTest executable "test_<area>" from all .cpp files of the calling
# folder, registered with CTest under the label <area> (and the labels given
# by veltrano_test_label for their files). PROPERTIES go to every test.
function(veltrano_test_suite area)
  cmake_parse_arguments(A "" "" "LIBS;SOURCES;PROPERTIES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_executable(test_${area} ${srcs} ${A_SOURCES} "${PROJECT_SOURCE_DIR}/tests/support/lsan_suppressions.cpp"
    "${PROJECT_SOURCE_DIR}/tests/support/alloc_probe.cpp")
  target_compile_options(test_${area} PRIVATE ${VELTRANO_WARNINGS})
  target_include_directories(test_${area} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(test_${area} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${area} PRIVATE
    VELTRANO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VELTRANO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(others)
  foreach(label IN LISTS VELTRANO_TEST_GROUPS)
    veltrano_gtest_filter(filter ${VELTRANO_TEST_GROUP_${label}})
    if(filter STREQUAL "")
      message(FATAL_ERROR "veltrano_test_label(${label}): no tests found in ${VELTRANO_TEST_GROUP_${label}}")
    endif()
    list(APPEND others "${filter}")
    gtest_discover_tests(test_${area}
      DISCOVERY_MODE PRE_TEST TEST_FILTER "${filter}"
      PROPERTIES LABELS ${label} TIMEOUT 300 ${A_PROPERTIES})
  endforeach()
  set(rest "")
  if(others)
    list(JOIN others ":" rest)
    set(rest "-${rest}")
  endif()
  gtest_discover_tests(test_${area}
    DISCOVERY_MODE PRE_TEST TEST_FILTER "${rest}"
    PROPERTIES LABELS ${area} TIMEOUT 300 ${A_PROPERTIES})
endfunction()

# veltrano_benchmark(NAME SOURCES files... [LIBS targets...])
function(veltrano_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${VELTRANO_WARNINGS})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark_main)
endfunction()
