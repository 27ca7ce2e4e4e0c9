# Test code (unit tests, fuzz targets, the test agent and stand-ins) is
# compiled for the compiler's time, not the program's: the code under test
# lives in the libraries of src/, which keep the build type's optimization,
# and a test's own code is a few calls and comparisons. At -O2 the tests were
# close to half of each build's compiling; at these levels they cost about
# half as much. GCC's -Og still does the flow analysis that its warnings
# need; clang's -O0 loses no warning.
#
# Included by each folder of tests, whose targets then get the options after
# the build type's (the last -O wins; the debug level stays the build's).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Og)
else()
  add_compile_options(-O0)
endif()

# wrenlift_busy_test_code(<files...>): test files whose own code makes or
# reads back many megabytes (sample data, archives read back, large files).
# At clang's -O0, with the sanitizers checking every access, they took three
# times as long (the archive tests 57 s, then 177 s); -O1 gives that back for
# a few files' compiling. GCC's -Og already optimizes such loops.
function(wrenlift_busy_test_code)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS -O1)
  endif()
endfunction()
