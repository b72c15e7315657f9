# Cross-compiling for Windows with Debian's mingw-w64 toolchain (the variant
# with POSIX threads, which the C++ thread library needs). Included by
# mingw-w64-<arch>.cmake after it has set VQ9_MINGW_ARCH.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${VQ9_MINGW_ARCH})
set(_triplet ${VQ9_MINGW_ARCH}-w64-mingw32)
set(CMAKE_C_COMPILER ${_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_triplet}-windres)

# Where ACE and Boost for the target are installed (include/, lib/, and ACE's
# lib/pkgconfig/ACE.pc).
set(VQ9_WINDOWS_PREFIX "/usr/${_triplet}" CACHE PATH "ACE and Boost built for Windows")
set(CMAKE_FIND_ROOT_PATH /usr/${_triplet} ${VQ9_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config finds ACE.pc through the prefix path, and none of the host's.
list(APPEND CMAKE_PREFIX_PATH ${VQ9_WINDOWS_PREFIX})
set(ENV{PKG_CONFIG_LIBDIR} "${VQ9_WINDOWS_PREFIX}/lib/pkgconfig")

# The programs and DLLs run without the toolchain's runtime DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
