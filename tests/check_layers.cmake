# Fails when a folder of src/ includes from a layer above its own. The layers,
# lowest first: base, platform, shared, then the two programs, local and
# server, which stand side by side and never include each other.
#
# Run as: cmake -DSOURCE_DIR=<repository root> -P check_layers.cmake
cmake_minimum_required(VERSION 3.25)

set(allowed_base base)
set(allowed_platform base platform)
set(allowed_shared base platform shared)
set(allowed_local base platform shared local)
set(allowed_server base platform shared server)

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*.hpp ${SOURCE_DIR}/src/*.cpp)
set(violations "")
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[^/]+" layer ${source})
  if(NOT DEFINED allowed_${layer})
    string(APPEND violations "\n  src/${source}: src/${layer} is no known layer")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/src/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" included "${line}")
    string(REGEX MATCH "^[^/]+" included_layer "${included}")
    if(NOT included MATCHES "/" OR NOT included_layer IN_LIST allowed_${layer})
      string(APPEND violations "\n  src/${source} includes \"${included}\"")
    endif()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "Includes that reach a layer above their own:${violations}")
endif()
list(LENGTH sources count)
message(STATUS "${count} files of src/ include only from their own layer or those below it")
