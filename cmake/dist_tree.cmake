# Lays out the distribution service as a static tree that any web server can
# serve from its root:
#   api/latest                                     the version, one line
#   api/download/linux-amd64                       wrenlift
#   api/download/server/linux-amd64/VERSION        wrenlift-server
#   api/download/server/linux-amd64/index.html     the same, for the unversioned
#                                                  address: a static server
#                                                  answers it by redirecting to
#                                                  the directory, whose index
#                                                  this is
# and the same for arm64 when an AArch64 agent is given.
#
# Every executable is published stripped: the agent is downloaded on every
# push and every removal. Its debug information goes to DEBUG_DIR/<name>.debug,
# which the published file names (.gnu_debuglink), so a debugger finds it
# there and nothing of it is served.
#
# Run as: cmake -DOUT=<dir> -DDEBUG_DIR=<dir> -DVERSION=<x.y.z> -DOBJCOPY=<objcopy>
#         -DCLIENT=<wrenlift> -DAGENT=<wrenlift-server>
#         [-DAGENT_ARM64=<wrenlift-server for aarch64> -DOBJCOPY_ARM64=<its objcopy>] -P dist_tree.cmake
cmake_minimum_required(VERSION 3.25)

# A tree without the agent the build was told to publish would leave every
# ARM server failing its download; the tree already there stays as it was.
if(AGENT_ARM64 AND NOT EXISTS ${AGENT_ARM64})
  message(FATAL_ERROR "The arm64 agent ${AGENT_ARM64} does not exist: build it with scripts/build-arm64, "
                      "or configure with -DWRENLIFT_AGENT_ARM64= to publish none")
endif()

file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT}/api/download ${DEBUG_DIR})
file(WRITE ${OUT}/api/latest "${VERSION}\n")

# strip_into(<objcopy> <binary> <debug name> <published path>)
function(strip_into objcopy binary debug_name published)
  set(debug_file ${DEBUG_DIR}/${debug_name}.debug)
  execute_process(COMMAND ${objcopy} --only-keep-debug ${binary} ${debug_file} RESULT_VARIABLE kept)
  if(NOT kept EQUAL 0)
    message(FATAL_ERROR "${objcopy} could not keep the debug information of ${binary}")
  endif()
  # From inside DEBUG_DIR, so that the link names the file alone.
  execute_process(COMMAND ${objcopy} --strip-all --add-gnu-debuglink=${debug_name}.debug ${binary} ${published}
                  WORKING_DIRECTORY ${DEBUG_DIR} RESULT_VARIABLE stripped)
  if(NOT stripped EQUAL 0)
    message(FATAL_ERROR "${objcopy} could not strip ${binary}")
  endif()
  file(SIZE ${binary} before)
  file(SIZE ${published} after)
  message(STATUS "published ${debug_name}: ${after} bytes (${before} with its debug information)")
endfunction()

strip_into(${OBJCOPY} ${CLIENT} wrenlift-linux-amd64 ${OUT}/api/download/linux-amd64)

function(place_agent arch objcopy binary)
  set(dir ${OUT}/api/download/server/linux-${arch})
  file(MAKE_DIRECTORY ${dir})
  strip_into(${objcopy} ${binary} wrenlift-server-linux-${arch} ${dir}/${VERSION})
  file(COPY_FILE ${dir}/${VERSION} ${dir}/index.html)
endfunction()

place_agent(amd64 ${OBJCOPY} ${AGENT})
if(AGENT_ARM64)
  if(NOT OBJCOPY_ARM64)
    message(FATAL_ERROR "publishing an AArch64 agent needs aarch64-linux-gnu-objcopy "
                        "(apt-get install binutils-aarch64-linux-gnu)")
  endif()
  place_agent(arm64 ${OBJCOPY_ARM64} ${AGENT_ARM64})
endif()
message(STATUS "distribution tree for ${VERSION} in ${OUT}")
