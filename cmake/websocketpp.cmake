# websocketpp 0.8.2 from Debian does not compile as C++20 with g++ 12: four
# headers spell constructors and destructors with template arguments
# ("template-id not allowed for constructor/destructor"). At configure time
# patched copies of those four headers are written into the build tree, and
# the target below puts that folder before /usr/include, so every other
# header still comes from the package.
#
# Link `veltrano_websocketpp` privately, and only from the few source files
# that need websocketpp: its headers (with Boost.Asio and OpenSSL) cost
# 15-25 s of compile time per file.

set(WEBSOCKETPP_INCLUDE_DIR "/usr/include" CACHE PATH "Folder that holds websocketpp/")
set(veltrano_wspp_patched "${CMAKE_BINARY_DIR}/websocketpp_patched")

# file  regex  replacement   (pairs applied in order)
function(veltrano_wspp_patch relpath)
  set(src "${WEBSOCKETPP_INCLUDE_DIR}/websocketpp/${relpath}")
  set(dst "${veltrano_wspp_patched}/websocketpp/${relpath}")
  if(NOT EXISTS "${src}")
    message(FATAL_ERROR "websocketpp header not found: ${src}")
  endif()
  file(READ "${src}" text)
  set(rules ${ARGN})
  list(LENGTH rules n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET rules ${i} re)
    list(GET rules ${j} rep)
    string(REGEX REPLACE "${re}" "${rep}" text "${text}")
  endforeach()
  # Write only on change, so a re-configure does not rebuild the clients.
  if(EXISTS "${dst}")
    file(READ "${dst}" old)
  else()
    set(old "")
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${dst}" "${text}")
  endif()
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${src}")
endfunction()

veltrano_wspp_patch(logger/basic.hpp
  "\n([ \t]*)(~?)basic<concurrency, *names>\\(" "\n\\1\\2basic(")
veltrano_wspp_patch(logger/syslog.hpp
  "\n([ \t]*)syslog<concurrency, *names>\\(" "\n\\1syslog(")
veltrano_wspp_patch(endpoint.hpp
  "~endpoint<connection, *config>\\(\\)" "~endpoint()")
veltrano_wspp_patch(roles/server_endpoint.hpp
  "~server<config>\\(\\)" "~server()"
  "\n([ \t]*)server<config>\\(server<config>" "\n\\1server(server<config>")

add_library(veltrano_websocketpp INTERFACE)
target_include_directories(veltrano_websocketpp SYSTEM BEFORE INTERFACE "${veltrano_wspp_patched}")
target_link_libraries(veltrano_websocketpp INTERFACE OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
