# Helpers shared by every folder's CMakeLists.txt.

# -Wall -Wextra, less three warnings, each only where its reason applies (the
# test preset turns warnings into errors):
# - unused-parameter: implementations of our interfaces and GLib/GTK callbacks
#   take arguments they have no use for.
# - maybe-uninitialized: GCC 12 reports false ones from inside libstdc++ when
#   the sanitizers instrument optimised code.
# - restrict: GCC 12 reports false ones from inside libstdc++'s std::string
#   concatenation when optimising (-O2, -O3).
set(VELTRANO_WARNINGS -Wall -Wextra -Wno-unused-parameter "$<$<NOT:$<CONFIG:Debug>>:-Wno-restrict>")
if(VELTRANO_SANITIZE OR VELTRANO_TSAN)
  list(APPEND VELTRANO_WARNINGS -Wno-maybe-uninitialized)
endif()

# The .cpp files of a folder are compiled together in one translation unit (a
# "batch"; a folder of more than VELTRANO_UNITY_BATCH files gets batches of
# even size): most of a file's compile time goes to the headers every file of
# a folder includes (the standard library, nlohmann-json, GoogleTest in tests)
# and to the code made for the same inline functions and templates in every
# translation unit, which a batch pays for once. One batch per folder costs
# about half the compiler time of batches of six (a test program of 23 files:
# 148 s against 267 s; a library of 22 files: 50 s against 98 s), at most
# 2 GB of memory for the largest. The files of one batch share one scope:
# names at file scope, static or in an anonymous namespace must differ
# between the .cpp files of a folder, and a file's `using namespace` or macro
# reaches the files after it in the batch.
# VELTRANO_UNITY_BATCH=0 (or 1) compiles each file on its own, which rebuilds
# a single edited file faster: `cmake --preset test -DVELTRANO_UNITY_BATCH=0`
# (the presets set 24 again on the next plain `cmake --preset`).
set(VELTRANO_UNITY_BATCH 24 CACHE STRING "Source files compiled together in one translation unit (0 or 1: one each)")

# veltrano_unity_sources(OUT NAME files...)
# The batch files for `files` (VELTRANO_UNITY_BATCH to a batch, in order),
# written into the build tree as unity/NAME_<n>.cpp. A file that includes
# websocketpp is compiled on its own: it alone takes longer than a batch, and
# it has flags of its own in some builds. A C file, or a folder's file listed
# in VELTRANO_UNITY_ALONE before the call, is also compiled on its own. The
# batch files name the sources relative to src/ (found through the
# "${PROJECT_SOURCE_DIR}/src" include path every target has), so that a
# checkout in another folder makes the same files and ccache
# (CCACHE_BASEDIR) reuses their objects.
function(veltrano_unity_sources out name)
  if(VELTRANO_UNITY_BATCH LESS 2)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(alone)
  set(batched)
  foreach(src IN LISTS ARGN)
    get_filename_component(f "${src}" NAME)
    file(STRINGS "${src}" heavy REGEX "^[ \t]*#[ \t]*include[ \t]*<websocketpp/")
    if(NOT src MATCHES "\\.cpp$" OR heavy OR f IN_LIST VELTRANO_UNITY_ALONE)
      list(APPEND alone "${src}")
    else()
      list(APPEND batched "${src}")
    endif()
  endforeach()
  list(LENGTH batched left)
  if(left LESS 2)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  # Batches of even size, none larger than VELTRANO_UNITY_BATCH.
  math(EXPR batches "(${left} + ${VELTRANO_UNITY_BATCH} - 1) / ${VELTRANO_UNITY_BATCH}")
  set(result ${alone})
  set(text "")
  set(n 0)
  set(batch 0)
  foreach(src IN LISTS batched)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}/src" "${src}")
    string(APPEND text "#include \"${rel}\"\n")
    math(EXPR n "${n} + 1")
    math(EXPR left "${left} - 1")
    math(EXPR size "(${left} + ${n} + ${batches} - ${batch} - 1) / (${batches} - ${batch})")
    if(n GREATER_EQUAL size OR left EQUAL 0)
      set(f "${CMAKE_CURRENT_BINARY_DIR}/unity/${name}_${batch}.cpp")
      file(CONFIGURE OUTPUT "${f}" CONTENT "// Made by veltrano_unity_sources: these files compiled together.\n${text}" @ONLY)
      list(APPEND result "${f}")
      set(text "")
      set(n 0)
      math(EXPR batch "${batch} + 1")
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# A class in an anonymous namespace used as a base or member is right in a
# .cpp file (a test fixture); GCC warns of it only because a batch file
# includes that .cpp file.
function(veltrano_unity_options target)
  if(VELTRANO_UNITY_BATCH GREATER 1 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# veltrano_library(NAME [DEPS targets...] [PRIVATE_DEPS targets...])
# One static library of all .cpp files in the calling folder (not its
# subfolders). Headers are included as "<folder>/<file>.h" from src/.
function(veltrano_library name)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  list(SORT srcs)
  veltrano_unity_sources(compiled ${name} ${srcs})
  add_library(${name} STATIC ${compiled})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_compile_options(${name} PRIVATE ${VELTRANO_WARNINGS})
  veltrano_unity_options(${name})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# veltrano_test_label(LABEL files...)
# Before veltrano_test_suite in the same folder: the tests of these files carry
# LABEL instead of the suite's own (one executable, several themes for ctest -L).
function(veltrano_test_label label)
  set(VELTRANO_TEST_GROUPS ${VELTRANO_TEST_GROUPS} ${label} PARENT_SCOPE)
  set(VELTRANO_TEST_GROUP_${label} ${ARGN} PARENT_SCOPE)
endfunction()

# veltrano_test_lock(LOCK files...)
# Before veltrano_test_suite in the same folder: the tests of these files hold
# RESOURCE_LOCK LOCK (several calls add up), so that ctest -j runs no two
# tests that share LOCK at once.
function(veltrano_test_lock lock)
  set(VELTRANO_TEST_LOCKS ${VELTRANO_TEST_LOCKS} ${lock} PARENT_SCOPE)
  set(VELTRANO_TEST_LOCK_${lock} ${VELTRANO_TEST_LOCK_${lock}} ${ARGN} PARENT_SCOPE)
endfunction()

# veltrano_unloaded_libraries(TARGET)
# In the AddressSanitizer build, the test program TARGET keeps GL drivers
# loaded to its end and names the libraries it unloaded when the sanitizer
# reports (tests/support/unloaded_libraries.cpp, which stands in for dlclose:
# the program exports it, so that the libraries' calls reach it).
function(veltrano_unloaded_libraries target)
  if(VELTRANO_SANITIZE)
    target_sources(${target} PRIVATE "${PROJECT_SOURCE_DIR}/tests/support/unloaded_libraries.cpp")
    target_link_options(${target} PRIVATE "LINKER:--export-dynamic-symbol=dlclose")
  endif()
endfunction()

# The GoogleTest suite names (TEST, TEST_F, TEST_P, TYPED_TEST, TYPED_TEST_P)
# defined in `file`, in order of appearance.
function(veltrano_gtest_suites out file)
  file(STRINGS "${file}" lines
    REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\([ \t]*[A-Za-z0-9_]+")
  set(suites)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*[A-Z_]+\\([ \t]*([A-Za-z0-9_]+).*" "\\1" suite "${line}")
    list(APPEND suites "${suite}")
  endforeach()
  list(REMOVE_DUPLICATES suites)
  set(${out} "${suites}" PARENT_SCOPE)
endfunction()

# veltrano_test_suite(AREA [PREFIX name] [LIBS targets...] [SOURCES extra...]
#                     [PROPERTIES ctest properties...])
# One GoogleTest executable "test_<area>" from all .cpp files of the calling
# folder, with one CTest test "<prefix>.<suite>" per GoogleTest suite (the
# prefix is AREA unless PREFIX names the area of the parent folder, as the
# subfolders of a subsystem do; their tests then carry the labels PREFIX and
# AREA, so that -L PREFIX selects the whole subsystem): the cases
# of a suite share one process (and what their fixture starts once, such as a
# server or a GTK display), and a failure names its case in the output. The
# tests carry the label <area> (or the one given by veltrano_test_label for
# their file); PROPERTIES go to every test. The first suite's test also runs
# any case whose suite the source scan did not find, so none is left out.
function(veltrano_test_suite area)
  cmake_parse_arguments(A "" "PREFIX" "LIBS;SOURCES;PROPERTIES" ${ARGN})
  if(NOT A_PREFIX)
    set(A_PREFIX ${area})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(SORT srcs)
  veltrano_unity_sources(compiled test_${area} ${srcs})
  add_executable(test_${area} ${compiled} ${A_SOURCES} "${PROJECT_SOURCE_DIR}/tests/support/lsan_suppressions.cpp"
    "${PROJECT_SOURCE_DIR}/tests/support/alloc_probe.cpp" "${PROJECT_SOURCE_DIR}/tests/support/tsan_suppressions.cpp"
    "${PROJECT_SOURCE_DIR}/tests/support/test_paths.cpp")
  veltrano_unloaded_libraries(test_${area})
  target_compile_options(test_${area} PRIVATE ${VELTRANO_WARNINGS})
  veltrano_unity_options(test_${area})
  # In the sanitized test build the test sources themselves are compiled
  # unoptimised (a third to a half of their compile time, which is most of a
  # cold build); the libraries they test keep the preset's optimisation.
  if(VELTRANO_SANITIZE)
    target_compile_options(test_${area} PRIVATE "$<$<CONFIG:Debug>:-O0>")
  endif()
  target_include_directories(test_${area} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(test_${area} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main)
  set_source_files_properties("${PROJECT_SOURCE_DIR}/tests/support/test_paths.cpp" PROPERTIES
    COMPILE_DEFINITIONS "VELTRANO_SOURCE_DIR=\"${PROJECT_SOURCE_DIR}\";VELTRANO_BINARY_DIR=\"${PROJECT_BINARY_DIR}\"")

  # A label or lock that names a file not in this folder stops the configuration.
  foreach(kind IN ITEMS GROUP LOCK)
    foreach(name IN LISTS VELTRANO_TEST_${kind}S)
      foreach(f IN LISTS VELTRANO_TEST_${kind}_${name})
        if(NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${f}")
          string(REPLACE "GROUP" "label" call "${kind}")
          string(TOLOWER "${call}" call)
          message(FATAL_ERROR "veltrano_test_${call}(${name}): no file ${f}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  # Each suite's label and extra properties, from the file that defines it.
  set(suites)
  foreach(src IN LISTS srcs)
    get_filename_component(f "${src}" NAME)
    set(label ${A_PREFIX})
    if(NOT A_PREFIX STREQUAL area)
      list(APPEND label ${area})
    endif()
    foreach(l IN LISTS VELTRANO_TEST_GROUPS)
      if(f IN_LIST VELTRANO_TEST_GROUP_${l})
        set(label ${l})
      endif()
    endforeach()
    set(locks)
    foreach(l IN LISTS VELTRANO_TEST_LOCKS)
      if(f IN_LIST VELTRANO_TEST_LOCK_${l})
        list(APPEND locks ${l})
      endif()
    endforeach()
    veltrano_gtest_suites(found "${src}")
    foreach(suite IN LISTS found)
      if(NOT suite IN_LIST suites)
        list(APPEND suites ${suite})
        set(label_${suite} ${label})
        set(locks_${suite} ${locks})
      endif()
    endforeach()
  endforeach()
  if(NOT suites)
    message(FATAL_ERROR "veltrano_test_suite(${area}): no tests found")
  endif()

  # A suite's cases: "suite.case", "prefix/suite.case/N" (TEST_P),
  # "suite/N.case" (TYPED_TEST).
  set(all)
  foreach(suite IN LISTS suites)
    set(filter_${suite} "${suite}.*:*/${suite}.*:${suite}/*")
    list(APPEND all "${filter_${suite}}")
  endforeach()
  list(GET suites 0 first)
  foreach(suite IN LISTS suites)
    if(suite STREQUAL first)
      set(others ${all})
      list(REMOVE_AT others 0)
      list(JOIN others ":" negative)
      set(filter "*-${negative}")
    else()
      set(filter "${filter_${suite}}")
    endif()
    if(VELTRANO_SANITIZE)
      # LeakSanitizer's tracer can crash at exit on a library thread being
      # torn down (GTK, WebKit, Mesa); the wrapper runs such a program once more.
      add_test(NAME ${A_PREFIX}.${suite} COMMAND "${PROJECT_SOURCE_DIR}/tests/support/lsan_tracer_retry.sh"
        $<TARGET_FILE:test_${area}> "--gtest_filter=${filter}")
    else()
      add_test(NAME ${A_PREFIX}.${suite} COMMAND test_${area} "--gtest_filter=${filter}")
    endif()
    set_tests_properties(${A_PREFIX}.${suite} PROPERTIES LABELS "${label_${suite}}" TIMEOUT 300 ${A_PROPERTIES})
    if(locks_${suite})
      set_property(TEST ${A_PREFIX}.${suite} APPEND PROPERTY RESOURCE_LOCK ${locks_${suite}})
    endif()
  endforeach()
endfunction()

# veltrano_page_host(TARGET): a program that shows the pages in WebKitGTK.
# JavaScriptCore calls the shared_ptr helpers the program exports, and
# UBSan's vptr check cannot see JavaScriptCore's types; the pages are copied
# beside the program, where the web view host looks for them.
function(veltrano_page_host target)
  if(VELTRANO_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=vptr)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_directory "${PROJECT_SOURCE_DIR}/html" "$<TARGET_FILE_DIR:${target}>/html"
    VERBATIM)
endfunction()

# veltrano_benchmark(NAME [FFMPEG] SOURCES files... [LIBS targets...])
# FFMPEG: a program whose code calls FFmpeg gets the benchmark main that
# routes FFmpeg's own lines into the log (bench/support/ffmpeg_quiet_main.cpp).
function(veltrano_benchmark name)
  cmake_parse_arguments(A "FFMPEG" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${VELTRANO_WARNINGS})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src")
  if(A_FFMPEG)
    target_link_libraries(${name} PRIVATE ${A_LIBS} bench_ffmpeg_quiet_main)
  else()
    target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark_main)
  endif()
endfunction()

# veltrano_fuzz_target(NAME [SOURCES extra...] [LIBS targets...])
# From tests/fuzz/NAME/: the fuzz target NAME of NAME.cpp. In the test builds
# it replays tests/fuzz/corpus/NAME/ once as the ctest fuzz.NAME (label
# fuzz); with VELTRANO_FUZZ (the fuzz preset) it is a libFuzzer program,
# which scripts/fuzz.sh runs with tests/fuzz/NAME/NAME.dict when there is one.
function(veltrano_fuzz_target name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} "${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp" ${A_SOURCES}
    "${PROJECT_SOURCE_DIR}/tests/support/lsan_suppressions.cpp")
  target_compile_options(${name} PRIVATE ${VELTRANO_WARNINGS})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  if(VELTRANO_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${name} PRIVATE fuzz_replay_main)
    veltrano_unloaded_libraries(${name})
    add_test(NAME fuzz.${name} COMMAND ${name} "${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name}")
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
endfunction()
