# Install rules of the library: the headers in their source layout under include/kelvra/, libkelvra.a,
# the CMake package (Kelvra::kelvra, with a version file) and kelvra.pc. Nothing here needs GL.
include(CMakePackageConfigHelpers)

set(KELVRA_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kelvra)

# Every library folder installs all of its headers, so new headers need no entry here.
foreach(folder math collision dynamics)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/${folder}
        DESTINATION ${KELVRA_INSTALL_INCLUDEDIR}
        COMPONENT Kelvra_Development
        FILES_MATCHING PATTERN "*.h")
endforeach()

install(TARGETS kelvra EXPORT KelvraTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Kelvra_Development)
install(EXPORT KelvraTargets
    NAMESPACE Kelvra::
    FILE KelvraTargets.cmake
    DESTINATION ${KELVRA_INSTALL_CMAKEDIR}
    COMPONENT Kelvra_Development)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KelvraConfig.cmake.in
    ${PROJECT_BINARY_DIR}/KelvraConfig.cmake
    INSTALL_DESTINATION ${KELVRA_INSTALL_CMAKEDIR})
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KelvraConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KelvraConfig.cmake ${PROJECT_BINARY_DIR}/KelvraConfigVersion.cmake
    DESTINATION ${KELVRA_INSTALL_CMAKEDIR}
    COMPONENT Kelvra_Development)

# The .pc file finds its prefix from its own place, so the installed tree may be moved.
file(RELATIVE_PATH KELVRA_PC_PREFIX_FROM_PCDIR
    ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" KELVRA_PC_PREFIX_FROM_PCDIR "${KELVRA_PC_PREFIX_FROM_PCDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kelvra.pc.in ${PROJECT_BINARY_DIR}/kelvra.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kelvra.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT Kelvra_Development)
