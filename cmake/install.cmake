# Installs the library for its users (header, archive, shared library, the
# Fortran module, CMake package, pkg-config files), the programs, the viewer's
# page for the server and the Python package.
include(CMakePackageConfigHelpers)

set(ZORV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zorv_api)

install(TARGETS zorv_api zorv_api_shared EXPORT zorv_apiTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET zorv_api_fortran)
  install(TARGETS zorv_api_fortran EXPORT zorv_apiTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${PROJECT_BINARY_DIR}/client/fortran/zorv_api.mod
          DESTINATION ${ZORV_FORTRAN_MODULE_DIR})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/zorv_api_fortran.pc.in
    ${CMAKE_CURRENT_BINARY_DIR}/zorv_api_fortran.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zorv_api_fortran.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
install(EXPORT zorv_apiTargets NAMESPACE zorv:: DESTINATION ${ZORV_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zorv_apiConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/zorv_apiConfig.cmake
  INSTALL_DESTINATION ${ZORV_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/zorv_apiConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zorv_apiConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/zorv_apiConfigVersion.cmake
        DESTINATION ${ZORV_CMAKE_DIR})

configure_file(${CMAKE_CURRENT_LIST_DIR}/zorv_api.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/zorv_api.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zorv_api.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

foreach(program mivol_cut mivol_field zorv_server zorv_export)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The page is bundled before CMake runs (scripts/lib.sh); install it when present.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/viewer/dist/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zorv/web OPTIONAL)

# The Python package (sender and reader of recordings, needs only NumPy), and
# the reader's older module name beside it.
install(FILES ${PROJECT_SOURCE_DIR}/python/zorv_recording.py
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zorv/python)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/zorv
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zorv/python
        FILES_MATCHING PATTERN "*.py")
