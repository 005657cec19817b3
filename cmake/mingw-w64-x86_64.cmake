# Cross build for Windows x86-64 with Debian's mingw-w64 (posix thread model:
# std::thread and std::mutex need it). Every executable links the GCC, C++
# and winpthread runtimes statically, so it needs no DLL beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_qm_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_qm_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_qm_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_qm_triple}-windres)
set(CMAKE_AR ${_qm_triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_qm_triple}-gcc-ranlib-posix CACHE FILEPATH "")

# Headers, libraries and packages of the target come from the mingw-w64
# sysroot and the roots that the build adds (scripts/build-windows adds its
# dependency prefix); programs run at build time are the build machine's own.
if(NOT CMAKE_FIND_ROOT_PATH)
  set(CMAKE_FIND_ROOT_PATH /usr/${_qm_triple})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests and discovery run the .exe files through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
