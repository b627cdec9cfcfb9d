# Cross build for 64-bit Windows with Debian's mingw-w64 (the POSIX-threads flavour, which
# gives std::thread and std::mutex). Programs are linked statically, so they run without the
# compiler's DLLs; tests run through Wine as the cross-compiling emulator.
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${BL_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${BL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Debian's Wine keeps its 64-bit launcher off PATH.
find_program(BL_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(BL_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BL_WINE64})
endif()
