# Checks the published executables of the distribution tree: stripped (no
# symbol table, no debug information), naming their debug file, which holds
# the debug information beside the build, and still working.
#
# Run as: cmake -DDIST=<dist dir> -DDEBUG_DIR=<dir> -DVERSION=<x.y.z> -DREADELF=<readelf> -P check_dist.cmake
cmake_minimum_required(VERSION 3.25)

function(sections file out)
  execute_process(COMMAND ${READELF} --section-headers --wide ${file} OUTPUT_VARIABLE listing
                  RESULT_VARIABLE read)
  if(NOT read EQUAL 0)
    message(FATAL_ERROR "${READELF} could not read ${file}")
  endif()
  set(${out} "${listing}" PARENT_SCOPE)
endfunction()

function(check_published file debug_name)
  sections(${file} listing)
  foreach(section .symtab .debug_info .debug_line)
    if(listing MATCHES " \\${section} ")
      message(FATAL_ERROR "${file} is published with its ${section} section")
    endif()
  endforeach()
  if(NOT listing MATCHES " \\.gnu_debuglink ")
    message(FATAL_ERROR "${file} does not name its debug file")
  endif()
  sections(${DEBUG_DIR}/${debug_name}.debug debug_listing)
  if(NOT debug_listing MATCHES " \\.debug_info ")
    message(FATAL_ERROR "${DEBUG_DIR}/${debug_name}.debug holds no debug information")
  endif()
  file(SIZE ${file} size)
  message(STATUS "${file}: ${size} bytes, stripped")
endfunction()

set(client ${DIST}/api/download/linux-amd64)
set(agent_dir ${DIST}/api/download/server/linux-amd64)
check_published(${client} wrenlift-linux-amd64)
check_published(${agent_dir}/${VERSION} wrenlift-server-linux-amd64)
file(SHA256 ${agent_dir}/${VERSION} versioned)
file(SHA256 ${agent_dir}/index.html unversioned)
if(NOT versioned STREQUAL unversioned)
  message(FATAL_ERROR "the unversioned agent differs from ${agent_dir}/${VERSION}")
endif()
file(GLOB_RECURSE published RELATIVE ${DIST} ${DIST}/*)
foreach(path IN LISTS published)
  if(path MATCHES "\\.debug$")
    message(FATAL_ERROR "debug information is published: ${path}")
  endif()
endforeach()

# Stripped, both still run.
execute_process(COMMAND ${client} --version OUTPUT_VARIABLE shown RESULT_VARIABLE ran)
if(NOT ran EQUAL 0 OR NOT shown STREQUAL "wrenlift ${VERSION}\n")
  message(FATAL_ERROR "the published wrenlift answered '${shown}' (status ${ran})")
endif()
execute_process(COMMAND ${agent_dir}/${VERSION} --help OUTPUT_VARIABLE shown ERROR_VARIABLE shown
                RESULT_VARIABLE ran)
if(NOT ran EQUAL 0 OR NOT shown MATCHES "push")
  message(FATAL_ERROR "the published agent answered '${shown}' (status ${ran})")
endif()
