# What both mingw-w64 toolchain files share; they set SORVANE_MINGW_TRIPLE
# and include this file.
#
# The -posix compilers are used on purpose: the win32 thread model of the
# default ones lacks std::mutex and std::thread, which GoogleTest needs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${SORVANE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SORVANE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${SORVANE_MINGW_TRIPLE}-windres)

# Headers, libraries and CMake packages come from the mingw sysroot only;
# build tools still come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${SORVANE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config likewise: only the sysroot's .pc files, so that the build
# machine's libraries (the Linux libsndfile, say) are never offered to a
# Windows build.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${SORVANE_MINGW_TRIPLE}/lib/pkgconfig)

# Executables (tests, example hosts) carry their C++ runtime inside, so Wine
# needs no mingw runtime DLLs on its path to run them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
