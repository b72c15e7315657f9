# Installed tree: the versioned library, its header, a pkg-config file and a
# CMake package (find_package(vq9drv) gives the target vq9drv::vq9drv), and
# the programs vq9sim and VortaDemo.
include(CMakePackageConfigHelpers)

install(TARGETS vq9drv EXPORT vq9drvTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/vq9drv.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(VQ9_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vq9drv)
install(EXPORT vq9drvTargets NAMESPACE vq9drv:: DESTINATION ${VQ9_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vq9drvConfig.cmake.in
    ${PROJECT_BINARY_DIR}/vq9drvConfig.cmake INSTALL_DESTINATION ${VQ9_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vq9drvConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vq9drvConfig.cmake
    ${PROJECT_BINARY_DIR}/vq9drvConfigVersion.cmake DESTINATION ${VQ9_CMAKE_DIR})

# The pkg-config file finds its prefix from where it lies, so an installed
# tree can be moved.
file(RELATIVE_PATH VQ9_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" VQ9_PC_TO_PREFIX "${VQ9_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vq9drv.pc.in ${PROJECT_BINARY_DIR}/vq9drv.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vq9drv.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS VortaDemo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET vq9sim)
    install(TARGETS vq9sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# The simulator module the library loads for VQ9DRV_SIMULATE, beside it.
if(TARGET vq9sim-inprocess)
    install(TARGETS vq9sim-inprocess LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
# The pacing helper that the Python package loads from beside the library.
if(TARGET vq9pacer)
    install(TARGETS vq9pacer LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
