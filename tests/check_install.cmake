# Installs the build into a fresh prefix and runs the installed program, so
# that `cmake --install` is known to give a working `wrenlift`; then again
# with --strip, which must leave both programs without their symbol tables.
#
# Run as: cmake -DBUILD_DIR=<build> -DPREFIX=<empty dir> -DVERSION=<x.y.z> -DREADELF=<readelf>
#         -P check_install.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} RESULT_VARIABLE installed)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()
execute_process(COMMAND ${PREFIX}/bin/wrenlift --version OUTPUT_VARIABLE shown RESULT_VARIABLE ran)
if(NOT ran EQUAL 0 OR NOT shown STREQUAL "wrenlift ${VERSION}\n")
  message(FATAL_ERROR "the installed program answered '${shown}' (status ${ran})")
endif()

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} --strip RESULT_VARIABLE installed)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install --strip failed")
endif()
foreach(program wrenlift wrenlift-server)
  execute_process(COMMAND ${READELF} --section-headers --wide ${PREFIX}/bin/${program} OUTPUT_VARIABLE listing
                  RESULT_VARIABLE read)
  if(NOT read EQUAL 0 OR listing MATCHES " \\.symtab " OR listing MATCHES " \\.debug_info ")
    message(FATAL_ERROR "cmake --install --strip left ${PREFIX}/bin/${program} unstripped")
  endif()
endforeach()
execute_process(COMMAND ${PREFIX}/bin/wrenlift --version OUTPUT_VARIABLE shown RESULT_VARIABLE ran)
if(NOT ran EQUAL 0 OR NOT shown STREQUAL "wrenlift ${VERSION}\n")
  message(FATAL_ERROR "the installed, stripped program answered '${shown}' (status ${ran})")
endif()
file(REMOVE_RECURSE ${PREFIX})
message(STATUS "installed and ran ${PREFIX}/bin/wrenlift, also stripped")
