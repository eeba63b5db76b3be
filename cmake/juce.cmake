# JUCE from Debian's juce-modules-source-data, compiled once as one static
# library of the modules the program uses. Its warnings stay out of our output.

set(JUCE_MODULES_DIR "/usr/share/juce/modules" CACHE PATH "Folder of the JUCE modules")
set(veltrano_juce_modules juce_core juce_events juce_data_structures
    juce_audio_basics juce_audio_formats juce_audio_devices)

set(juce_srcs "")
set(juce_defs
  JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
  JUCE_STANDALONE_APPLICATION=1
  JUCE_USE_CURL=0
  JUCE_WEB_BROWSER=0
  JUCE_USE_FLAC=0
  JUCE_USE_OGGVORBIS=0
  JUCE_USE_MP3AUDIOFORMAT=0
  JUCE_ALSA=1
  JUCE_JACK=1
  JUCE_DISPLAY_SPLASH_SCREEN=0
  JUCE_REPORT_APP_USAGE=0
  JUCE_STRICT_REFCOUNTEDPOINTER=1
  $<$<CONFIG:Debug>:DEBUG=1>
  $<$<CONFIG:Debug>:_DEBUG=1>
  $<$<NOT:$<CONFIG:Debug>>:NDEBUG=1>)
foreach(m IN LISTS veltrano_juce_modules)
  list(APPEND juce_srcs "${JUCE_MODULES_DIR}/${m}/${m}.cpp")
  list(APPEND juce_defs JUCE_MODULE_AVAILABLE_${m}=1)
endforeach()

add_library(veltrano_juce STATIC ${juce_srcs})
target_include_directories(veltrano_juce SYSTEM PUBLIC "${JUCE_MODULES_DIR}")
target_compile_definitions(veltrano_juce PUBLIC ${juce_defs})
target_compile_options(veltrano_juce PRIVATE -w)
# The sanitizers watch our code, not JUCE's, and nobody steps through JUCE in a
# test build: there it is compiled without them, unoptimised and without
# debug information, at a fifth of the cost (JUCE is most of a cold build's
# compile time otherwise).
if(VELTRANO_SANITIZE)
  target_compile_options(veltrano_juce PRIVATE -fno-sanitize=all "$<$<CONFIG:Debug>:-O0;-g0>")
endif()
# The fuzz build leaves JUCE without coverage hooks too: its paths are not
# what the fuzzer should explore.
if(VELTRANO_FUZZ)
  target_compile_options(veltrano_juce PRIVATE -fno-sanitize=all)
endif()
target_link_libraries(veltrano_juce PUBLIC PkgConfig::ALSA PkgConfig::ZLIB Threads::Threads ${CMAKE_DL_LIBS} rt)
