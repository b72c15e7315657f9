# 32-bit Windows with mingw-w64: the driver protocol's 32-bit records.
set(VQ9_MINGW_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
