# Cross-builds Sorvane for 32-bit Windows with Debian's mingw-w64 and, where
# 32-bit Wine is installed (Debian package wine32:i386), runs the resulting
# programs (tests, try-run checks) through it.
#
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(SORVANE_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# Float arithmetic in SSE registers, as on x86_64: the x87 unit's extended
# precision would round intermediate results differently from every other
# build of the library. (Debian's i686 mingw compiler also enables
# -mstackrealign by default, so SSE code stays safe when a host calls in with
# the 4-byte stack alignment that 32-bit Windows guarantees.)
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

# ctest and add_test() run Windows executables through the 32-bit Wine loader.
if(EXISTS /usr/lib/wine/wine)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine)
endif()
