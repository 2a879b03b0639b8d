# Cross-compiling for Windows x86-64 with Debian's MinGW-w64.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_PREFIX_PATH=<win-deps prefix> ...
# Libraries and packages come only from the MinGW sysroot and CMAKE_PREFIX_PATH; programs
# (protoc, grpc_cpp_plugin, perl, python3) are the host's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HALVORN_MINGW_TRIPLET x86_64-w64-mingw32)
# The -posix variants: the default win32 thread model has no std::thread or std::mutex.
set(CMAKE_C_COMPILER ${HALVORN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HALVORN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${HALVORN_MINGW_TRIPLET}-windres)

# The dependency prefix is a root of its own: re-rooting it under the sysroot would hide it.
set(CMAKE_FIND_ROOT_PATH /usr/${HALVORN_MINGW_TRIPLET} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Lets ctest and add_custom_command run the .exe files; without Wine they only build.
find_program(HALVORN_WINE NAMES wine wine64)
if(HALVORN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${HALVORN_WINE})
endif()
