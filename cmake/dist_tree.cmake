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
# Run as: cmake -DOUT=<dir> -DVERSION=<x.y.z> -DCLIENT=<wrenlift> -DAGENT=<wrenlift-server>
#         [-DAGENT_ARM64=<wrenlift-server for aarch64>] -P dist_tree.cmake
cmake_minimum_required(VERSION 3.25)

# A tree without the agent the build was told to publish would leave every
# ARM server failing its download; the tree already there stays as it was.
if(AGENT_ARM64 AND NOT EXISTS ${AGENT_ARM64})
  message(FATAL_ERROR "The arm64 agent ${AGENT_ARM64} does not exist: build it with scripts/build-arm64, "
                      "or configure with -DWRENLIFT_AGENT_ARM64= to publish none")
endif()

file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT}/api/download)
file(WRITE ${OUT}/api/latest "${VERSION}\n")
file(COPY_FILE ${CLIENT} ${OUT}/api/download/linux-amd64)

function(place_agent arch binary)
  set(dir ${OUT}/api/download/server/linux-${arch})
  file(MAKE_DIRECTORY ${dir})
  file(COPY_FILE ${binary} ${dir}/${VERSION})
  file(COPY_FILE ${binary} ${dir}/index.html)
endfunction()

place_agent(amd64 ${AGENT})
if(AGENT_ARM64)
  place_agent(arm64 ${AGENT_ARM64})
endif()
message(STATUS "distribution tree for ${VERSION} in ${OUT}")
