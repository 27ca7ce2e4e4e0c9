# Cross-builds for AArch64 Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu). Libraries are Debian's arm64 multiarch packages
# (zlib1g-dev:arm64 and the like, in /usr/lib/aarch64-linux-gnu), so no
# separate system root is needed: CMake takes the library architecture from
# the compiler and looks in that folder, never in the amd64 one.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(WRENLIFT_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${WRENLIFT_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${WRENLIFT_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${WRENLIFT_CROSS_TRIPLE})

# pkg-config (which some Find modules ask first) would otherwise answer with
# the build machine's amd64 libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${WRENLIFT_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})

# The build machine has no binfmt handler for AArch64 programs: ctest and
# gtest_discover_tests start the test programs through qemu-user themselves.
find_program(WRENLIFT_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(WRENLIFT_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WRENLIFT_QEMU_AARCH64})
endif()
