# Cross-builds wrenlift.exe for Windows on x86-64 with Debian's MinGW-w64
# (g++-mingw-w64-x86-64-posix: the POSIX thread model, which std::thread and
# Asio need). The runtime is linked statically, so the program is one file
# that needs no DLL beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(WRENLIFT_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${WRENLIFT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${WRENLIFT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${WRENLIFT_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${WRENLIFT_MINGW_TRIPLE})
# Programs run on the build machine; libraries come from the MinGW tree only.
# Headers may also come from the build machine's /usr/include, which is where
# Debian's header-only nlohmann-json, Asio and fmt live (see CMakeLists.txt).
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 and later: the console's virtual-terminal processing and the
# OpenSSH client that the program starts both need it.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# libz.a rather than the import library of zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)

# Tests run under Wine when asked for it.
find_program(WRENLIFT_WINE NAMES wine wine64)
if(WRENLIFT_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WRENLIFT_WINE})
endif()
