# Cross-builds the Windows program (x86-64) with Debian's MinGW-w64 compilers, package
# g++-mingw-w64-x86-64. Used by the "windows" preset: cmake --workflow --preset windows
#
# The compilers come in two thread models. vt2tool's diff reads on a second thread through the
# standard library, which this win32 model (GCC 12) lacks; the posix model's winpthread is linked in
# with -static, so the exe still imports only KERNEL32.dll and msvcrt.dll.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VT2_MINGW_TRIPLET x86_64-w64-mingw32)
set(VT2_MINGW_THREADS posix CACHE STRING "Thread model of the MinGW-w64 compilers: win32 or posix")

find_program(CMAKE_CXX_COMPILER NAMES ${VT2_MINGW_TRIPLET}-g++-${VT2_MINGW_THREADS} REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${VT2_MINGW_TRIPLET}-gcc-${VT2_MINGW_THREADS} REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${VT2_MINGW_TRIPLET}-windres)

# Libraries, headers and packages come from the MinGW-w64 tree only, never from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${VT2_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
