# Install rules: the shared image, its header, a CMake package and a
# pkg-config file, laid out by GNUInstallDirs under the install prefix.
#
# Two components, so that a distribution can split them the usual way:
#   Quillet_Runtime      libQuillet.so.1.0.0 and its SONAME link libQuillet.so.1
#   Quillet_Development  the libQuillet.so link, quillet.h, the CMake package
#                        and quillet.pc
# Only the image is installed: the internal object and static libraries exist
# for the tests and benchmarks and are no part of the interface.

include(CMakePackageConfigHelpers)

set(QUILLET_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quillet CACHE STRING
  "Where the CMake package files go, relative to the install prefix")
mark_as_advanced(QUILLET_INSTALL_CMAKEDIR)

install(TARGETS Quillet EXPORT QuilletTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT Quillet_Runtime
    NAMELINK_COMPONENT Quillet_Development)
install(FILES ${PROJECT_SOURCE_DIR}/include/quillet.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT Quillet_Development)

# The exported target file computes its own prefix from where it lies, and the
# config file uses PACKAGE_INIT for the same reason: the installed tree can be
# moved or packaged without carrying any path of this build.
install(EXPORT QuilletTargets
  NAMESPACE Quillet::
  DESTINATION ${QUILLET_INSTALL_CMAKEDIR}
  COMPONENT Quillet_Development)
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/QuilletConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuilletConfig.cmake
  INSTALL_DESTINATION ${QUILLET_INSTALL_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR)
# A new major version means a changed ABI (and a new SONAME), so only the same
# major version satisfies a request.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/QuilletConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/QuilletConfig.cmake
  ${PROJECT_BINARY_DIR}/QuilletConfigVersion.cmake
  DESTINATION ${QUILLET_INSTALL_CMAKEDIR}
  COMPONENT Quillet_Development)

# pkg-config: libdir and includedir are written relative to ${prefix}, so a
# caller can still override it (--define-variable=prefix=...), while prefix
# itself is the absolute install prefix, as distributions expect; a
# ${pcfiledir}-relative prefix would hand out paths such as
# /usr/lib/x86_64-linux-gnu/pkgconfig/../../../include that pkg-config no
# longer recognises as system directories. The prefix is only known for sure
# at install time (cmake --install --prefix overrides the configured one), so
# the file is produced then.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(QUILLET_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(QUILLET_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(quillet_pc_destination "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
  set(quillet_pc_destination "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
install(CODE "
  set(QUILLET_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(QUILLET_PC_LIBDIR [=[${QUILLET_PC_LIBDIR}]=])
  set(QUILLET_PC_INCLUDEDIR [=[${QUILLET_PC_INCLUDEDIR}]=])
  set(QUILLET_PC_DESCRIPTION [=[${PROJECT_DESCRIPTION}]=])
  set(QUILLET_PC_VERSION [=[${PROJECT_VERSION}]=])
  configure_file([=[${CMAKE_CURRENT_LIST_DIR}/quillet.pc.in]=]
                 [=[${PROJECT_BINARY_DIR}/pkgconfig/quillet.pc]=] @ONLY)
  file(INSTALL DESTINATION \"${quillet_pc_destination}\" TYPE FILE
       FILES [=[${PROJECT_BINARY_DIR}/pkgconfig/quillet.pc]=])
" COMPONENT Quillet_Development)

# The scan engine for C++ hosts: its headers (include/quillet/engine.h and
# text.h), the
# static library libQuilletEngine.a and its own export set, which the package
# loads when asked for the component: find_package(Quillet COMPONENTS Engine)
# gives Quillet::Engine. All of it is development material (a static library
# is only linked, never loaded).
if(TARGET quillet_engine)
  install(TARGETS quillet_engine EXPORT QuilletEngineTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
      COMPONENT Quillet_Development)
  install(FILES ${PROJECT_SOURCE_DIR}/engine/include/quillet/engine.h
    ${PROJECT_SOURCE_DIR}/engine/include/quillet/text.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quillet
    COMPONENT Quillet_Development)
  install(EXPORT QuilletEngineTargets
    NAMESPACE Quillet::
    DESTINATION ${QUILLET_INSTALL_CMAKEDIR}
    COMPONENT Quillet_Development)
endif()
