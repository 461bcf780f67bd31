# What `cmake --install` puts beside the libraries and headers: the CMake
# package (find_package(valtra CONFIG) gives valtra::<library>) and one
# pkg-config file per library.
include(CMakePackageConfigHelpers)
set(VALTRA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/valtra)
install(EXPORT valtraTargets NAMESPACE valtra:: DESTINATION ${VALTRA_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/valtraConfig.cmake.in
  ${CMAKE_BINARY_DIR}/valtraConfig.cmake INSTALL_DESTINATION ${VALTRA_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/valtraConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/valtraConfig.cmake ${CMAKE_BINARY_DIR}/valtraConfigVersion.cmake
  DESTINATION ${VALTRA_CMAKE_DIR})

# The pkg-config files: each library requires the package's libraries it
# links. Their paths are relative to the file's own folder, so that the
# package may be installed under any prefix.
file(RELATIVE_PATH VALTRA_PC_TO_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
set(VALTRA_PC_DESCRIPTION_ryxrt "Runtime of the simulated ryx device")
set(VALTRA_PC_DESCRIPTION_ryxapi "Operator-API library of the simulated ryx device")
set(VALTRA_PC_DESCRIPTION_ryxcl "Collectives of the simulated ryx device")
set(VALTRA_PC_DESCRIPTION_ryx_blas "GEMM library of the simulated ryx device")
set(VALTRA_PC_DESCRIPTION_ryx_flash_attention "Flash-attention library of the simulated ryx device")
set(VALTRA_PC_DESCRIPTION_ryx_dnn "Convolution library of the simulated ryx device")
set(VALTRA_PC_DESCRIPTION_valtra "Operator library for inference")
set(VALTRA_PC_DESCRIPTION_dmt_blocks "Transformer blocks and layers")
get_property(VALTRA_LIBRARIES GLOBAL PROPERTY VALTRA_INSTALLED_LIBRARIES)
foreach(lib ${VALTRA_LIBRARIES})
  get_target_property(deps ${lib} LINK_LIBRARIES)
  set(requires "")
  foreach(dep ${deps})
    if(dep IN_LIST VALTRA_LIBRARIES)
      list(APPEND requires ${dep})
    endif()
  endforeach()
  list(JOIN requires " " VALTRA_PC_REQUIRES)
  set(VALTRA_PC_NAME ${lib})
  set(VALTRA_PC_DESCRIPTION "${VALTRA_PC_DESCRIPTION_${lib}}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/valtra.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/${lib}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${lib}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# The installed libraries alone, for builds that need nothing else.
add_custom_target(libraries DEPENDS ${VALTRA_LIBRARIES})
