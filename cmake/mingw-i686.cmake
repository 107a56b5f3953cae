# Cross-compiles ferry.exe for 32-bit Windows with MinGW-w64 (Debian: g++-mingw-w64-i686):
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(FERRY_MINGW_PREFIX i686-w64-mingw32)
# The posix thread model: its std::thread and std::mutex serve the server's lobby (the win32 model
# of g++ 12 has neither). winpthreads is linked in statically with the rest.
find_program(CMAKE_CXX_COMPILER NAMES ${FERRY_MINGW_PREFIX}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${FERRY_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${FERRY_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything linked in, so that ferry.exe needs no MinGW DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
