# Cross-builds PLC_Veldra.dll for 64-bit Windows with Debian's mingw-w64
# (package g++-mingw-w64-x86-64-posix: the "posix" thread model, which the
# C++ standard library's threads and the test suites need).
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# Built programs (tests, plc-host.exe) run under Wine when it is installed:
# it is the emulator CMake uses for test discovery and ctest.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PLC_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PLC_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PLC_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${PLC_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PLC_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages (GoogleTest cross-built into a prefix of the build) are also found
# through CMAKE_PREFIX_PATH outside the mingw root.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# The C and C++ runtimes and winpthreads linked in: the DLL and the programs
# depend on nothing but DLLs every Windows system has (kernel32, msvcrt,
# winmm).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(PLC_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(PLC_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PLC_WINE})
  # Paths compiled into the tests are host paths; under Wine the host's root
  # is drive Z:, and a test that moves to a temporary directory on C: must
  # still find them.
  set(PLC_WINE_DRIVE_PREFIX "Z:")
endif()
