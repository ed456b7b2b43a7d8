# Installs the library for its users (header, archive, CMake package,
# pkg-config file), the programs, and the viewer's page for the server.
include(CMakePackageConfigHelpers)

set(ZORV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zorv_api)

install(TARGETS zorv_api EXPORT zorv_apiTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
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

# The node gather, where MPI was found: archive and header, linked by the MPI
# compiler drivers (mpicc prog.c -lzorv_mpi -lzorv_api).
if(TARGET zorv_mpi)
  install(TARGETS zorv_mpi
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()

foreach(program mivol_cut mivol_field zorv_server zorv_export)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The page is bundled before CMake runs (scripts/lib.sh); install it when present.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/viewer/dist/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zorv/web OPTIONAL)

# The Python reader of recordings (needs only NumPy).
install(FILES ${PROJECT_SOURCE_DIR}/python/zorv_recording.py
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zorv/python)
