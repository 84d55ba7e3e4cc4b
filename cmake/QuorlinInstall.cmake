include(CMakePackageConfigHelpers)

install(TARGETS quorlin quorlin_headers EXPORT quorlinTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorlin)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorlin)
install(EXPORT quorlinTargets NAMESPACE quorlin::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quorlin)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quorlinConfig.cmake.in
  ${CMAKE_BINARY_DIR}/quorlinConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quorlin)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/quorlinConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/quorlinConfig.cmake ${CMAKE_BINARY_DIR}/quorlinConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quorlin)

configure_file(${PROJECT_SOURCE_DIR}/cmake/quorlin.pc.in ${CMAKE_BINARY_DIR}/quorlin.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/quorlin.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
