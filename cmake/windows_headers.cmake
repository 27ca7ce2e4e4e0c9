# The header-only libraries of the Windows build, taken from the Debian
# packages of the build machine (nlohmann-json3-dev, libasio-dev, libfmt-dev).
# Their directories are linked into the build tree one by one: putting all of
# /usr/include on the cross compiler's path would let glibc's headers shadow
# MinGW's own.
set(WRENLIFT_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${WRENLIFT_HOST_HEADERS})
foreach(entry IN ITEMS nlohmann fmt asio asio.hpp)
  if(NOT EXISTS /usr/include/${entry})
    message(FATAL_ERROR "/usr/include/${entry} is missing: run scripts/install-deps")
  endif()
  file(CREATE_LINK /usr/include/${entry} ${WRENLIFT_HOST_HEADERS}/${entry} SYMBOLIC)
endforeach()
set(ASIO_INCLUDE_DIR ${WRENLIFT_HOST_HEADERS})

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${WRENLIFT_HOST_HEADERS})

set(WRENLIFT_FMT_INCLUDE_DIRS ${WRENLIFT_HOST_HEADERS})

# Asio's sockets and its completion ports.
add_library(wrenlift_windows_system INTERFACE)
target_link_libraries(wrenlift_windows_system INTERFACE ws2_32 mswsock)
