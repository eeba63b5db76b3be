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

# veltrano_test_suite(AREA [LIBS targets...] [SOURCES extra...])
# One GoogleTest executable "test_<area>" from all .cpp files of the calling
# folder, registered with CTest under the label <area>.
function(veltrano_test_suite area)
  cmake_parse_arguments(A "" "" "LIBS;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_executable(test_${area} ${srcs} ${A_SOURCES} "${PROJECT_SOURCE_DIR}/tests/support/lsan_suppressions.cpp")
  target_compile_options(test_${area} PRIVATE ${VELTRANO_WARNINGS})
  target_include_directories(test_${area} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(test_${area} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${area} PRIVATE
    VELTRANO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VELTRANO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(test_${area}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${area} TIMEOUT 300)
endfunction()

# veltrano_benchmark(NAME SOURCES files... [LIBS targets...])
function(veltrano_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${VELTRANO_WARNINGS})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark_main)
endfunction()
