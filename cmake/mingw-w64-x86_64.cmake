# Cross-builds a 64-bit Windows bresk.exe with Debian's MinGW-w64 toolchain
# (g++-mingw-w64-x86-64, libz-mingw-w64-dev). Programs built with it run
# under wine, which CTest uses to run the tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BRESK_MINGW_TRIPLE x86_64-w64-mingw32)
# The POSIX thread model: std::thread_local and friends need it.
find_program(CMAKE_CXX_COMPILER NAMES ${BRESK_MINGW_TRIPLE}-g++-posix ${BRESK_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${BRESK_MINGW_TRIPLE}-gcc-posix ${BRESK_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${BRESK_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${BRESK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Self-contained executables: zlib, libstdc++, libgcc and winpthread linked in.
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(BRESK_WINE NAMES wine wine64)
if(BRESK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BRESK_WINE})
endif()
