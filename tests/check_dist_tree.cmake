# Lays out distribution trees with cmake/dist_tree.cmake from the built
# programs and checks what a static server would then answer: the arm64
# agent at its versioned and its unversioned address exactly when one is
# given, and a clear failure when the one given is missing.
#
# Run as: cmake -DSOURCE_DIR=<repo> -DWORK=<scratch dir> -DVERSION=<x.y.z> -DOBJCOPY=<objcopy>
#         -DCLIENT=<wrenlift> -DAGENT=<wrenlift-server> -P check_dist_tree.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
# Stands for an AArch64 build: an executable with its debug information,
# which this machine's objcopy can strip as the cross one strips the real one.
set(arm64_agent ${WORK}/wrenlift-server-arm64)
file(COPY_FILE ${AGENT} ${arm64_agent})

function(lay_out out arm64 result_var output_var)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DDEBUG_DIR=${out}-debug -DVERSION=${VERSION} -DOBJCOPY=${OBJCOPY}
            -DCLIENT=${CLIENT} -DAGENT=${AGENT} -DAGENT_ARM64=${arm64} -DOBJCOPY_ARM64=${OBJCOPY}
            -P ${SOURCE_DIR}/cmake/dist_tree.cmake
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${result_var} ${result} PARENT_SCOPE)
  set(${output_var} "${output}" PARENT_SCOPE)
endfunction()

function(expect_file path)
  if(NOT EXISTS ${path} OR IS_DIRECTORY ${path})
    message(FATAL_ERROR "${path} is missing from the tree")
  endif()
endfunction()

function(expect_same_bytes published source)
  expect_file(${published})
  file(SHA256 ${published} got)
  file(SHA256 ${source} want)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "${published} is not a copy of ${source}")
  endif()
endfunction()

function(expect_amd64_tree out)
  file(READ ${out}/api/latest latest)
  if(NOT latest STREQUAL "${VERSION}\n")
    message(FATAL_ERROR "api/latest holds '${latest}', not the version ${VERSION}")
  endif()
  expect_file(${out}/api/download/linux-amd64)
  expect_file(${out}/api/download/server/linux-amd64/${VERSION})
  expect_file(${out}/api/download/server/linux-amd64/index.html)
endfunction()

# Without an arm64 agent: the amd64 tree alone.
lay_out(${WORK}/without "" result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the tree without an arm64 agent failed: ${output}")
endif()
expect_amd64_tree(${WORK}/without)
if(EXISTS ${WORK}/without/api/download/server/linux-arm64)
  message(FATAL_ERROR "an arm64 directory was published though no arm64 agent was given")
endif()

# With one: both addresses serve it, beside the amd64 tree.
lay_out(${WORK}/with ${arm64_agent} result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the tree with an arm64 agent failed: ${output}")
endif()
expect_amd64_tree(${WORK}/with)
set(published_arm64 ${WORK}/with/api/download/server/linux-arm64/${VERSION})
expect_same_bytes(${WORK}/with/api/download/server/linux-arm64/index.html ${published_arm64})
# The stand-in, stripped, naming its own debug file: not the amd64 agent's.
file(SIZE ${published_arm64} published_size)
file(SIZE ${arm64_agent} built_size)
if(NOT published_size LESS built_size)
  message(FATAL_ERROR "the arm64 agent was published with its debug information (${published_size} bytes)")
endif()
file(STRINGS ${published_arm64} debuglink REGEX "wrenlift-server-linux-arm64\\.debug")
if(NOT debuglink)
  message(FATAL_ERROR "the published arm64 agent does not name its debug file wrenlift-server-linux-arm64.debug")
endif()

# One that was never built: the build stops, says what to do and leaves the
# tree it had.
file(COPY ${WORK}/with/ DESTINATION ${WORK}/missing)
lay_out(${WORK}/missing ${WORK}/never-built result output)
if(result EQUAL 0)
  message(FATAL_ERROR "a tree was laid out though the arm64 agent named does not exist")
endif()
expect_same_bytes(${WORK}/missing/api/download/server/linux-arm64/${VERSION} ${published_arm64})
# CMake wraps the lines of its error messages.
string(REGEX REPLACE "[ \n]+" " " output "${output}")
if(NOT output MATCHES "never-built does not exist: build it with scripts/build-arm64")
  message(FATAL_ERROR "the failure does not say which agent is missing and how to make it: ${output}")
endif()
message(STATUS "distribution trees as expected")
