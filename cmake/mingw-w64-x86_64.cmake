# Cross-compiles hoistr for 64-bit Windows on Debian with mingw-w64, and runs what it
# builds (tests, test discovery) under wine.
#
#   bash scripts/windows-deps.sh            # once, as root: compilers, wine, libraries
#   cmake -S . -B build/windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# The libraries come from build/windows-deps/prefix, which scripts/windows-deps.sh fills.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The POSIX thread model: the win32 one has no std::thread, std::mutex or std::jthread.
set(_hoistr_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_hoistr_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_hoistr_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_hoistr_mingw}-windres)

get_filename_component(HOISTR_WINDOWS_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps/prefix" ABSOLUTE)
get_filename_component(_hoistr_repo "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

# Headers, libraries and package configs only from the mingw-w64 sysroot and our prefix;
# programs (pkg-config, python, ...) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${_hoistr_mingw} "${HOISTR_WINDOWS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything linked in, the C++ runtime and winpthreads too: the programs then need
# no DLL beyond Windows' own.
# --allow-multiple-definition: in C++23, GCC 12's <typeinfo> defines
# std::type_info::operator== inline, and wherever the compiler keeps a copy of it
# (always at -O0) that copy clashes with the one in the static libstdc++ (tinfo.o).
# Both copies are the same code. The Linux build still catches a real duplicate
# definition.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")

# The sysroot has zlib both as libz.a and as an import library of zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)

# pkg-config (for utf8proc) sees only the Windows libraries, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${HOISTR_WINDOWS_PREFIX}/lib/pkgconfig:/usr/${_hoistr_mingw}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# ctest and gtest_discover_tests run the Windows programs through wine.
set(CMAKE_CROSSCOMPILING_EMULATOR "${_hoistr_repo}/scripts/windows/wine-run.sh")
