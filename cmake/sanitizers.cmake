# The checked builds: AddressSanitizer with UndefinedBehaviorSanitizer for the
# whole tree (WRENLIFT_SANITIZE), and the libFuzzer targets (WRENLIFT_FUZZ,
# clang only), which share that build so that CI compiles the tree once more,
# not twice. Included from the top-level list before any target is made, so
# every object file and every executable carries the same instrumentation.

option(WRENLIFT_SANITIZE "Build everything with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(WRENLIFT_FUZZ "Build the libFuzzer targets of tests/fuzz (clang; implies WRENLIFT_SANITIZE)" OFF)
set(WRENLIFT_SANITIZER_LOG_DIR ${PROJECT_BINARY_DIR}/sanitizer-logs CACHE PATH
    "Where the sanitized programs write their reports")

if(WRENLIFT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "WRENLIFT_FUZZ needs clang: libFuzzer is part of clang's runtime")
  endif()
  set(WRENLIFT_SANITIZE ON CACHE BOOL "" FORCE)
  # Coverage for the fuzzers throughout; only the fuzz targets link libFuzzer's
  # main, the other programs keep their own.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(WRENLIFT_SANITIZE)
  # Any report ends the program, whatever the environment the tests give it.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # clang 14 checks calls through function pointers against the callee's
    # type, and the frames of C++20 coroutines are resumed through pointers
    # that the check does not understand.
    add_compile_options(-fno-sanitize=function)
  endif()
  file(MAKE_DIRECTORY ${WRENLIFT_SANITIZER_LOG_DIR})
  # Built-in defaults, so that a program started with a cleared environment
  # (through sshd, or by a test that sets its own) still halts and still
  # writes its report to the log that CI shows. The sanitizer runtimes carry
  # weak defaults of these functions, so the objects go straight into each
  # executable (wrenlift_sanitize_executables, at the end of the top level).
  add_library(wrenlift_sanitizer_options OBJECT ${PROJECT_SOURCE_DIR}/tests/sanitizers/default_options.cpp)
  target_compile_definitions(wrenlift_sanitizer_options PRIVATE
    WRENLIFT_SANITIZER_LOG_DIR="${WRENLIFT_SANITIZER_LOG_DIR}")
endif()

# Links the default options into every executable made in `dir` and below.
function(wrenlift_sanitize_executables dir)
  if(NOT WRENLIFT_SANITIZE)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_libraries(${target} PRIVATE wrenlift_sanitizer_options)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    wrenlift_sanitize_executables(${subdir})
  endforeach()
endfunction()
