#----------------------------------------------------------------
# Generated CMake target import file for configuration "Release".
#----------------------------------------------------------------

# Commands may need to know the format version.
set(CMAKE_IMPORT_FILE_VERSION 1)

# Import target "valtra::ryxrt" for configuration "Release"
set_property(TARGET valtra::ryxrt APPEND PROPERTY IMPORTED_CONFIGURATIONS RELEASE)
set_target_properties(valtra::ryxrt PROPERTIES
  IMPORTED_LOCATION_RELEASE "${_IMPORT_PREFIX}/lib/libryxrt.so.2"
  IMPORTED_SONAME_RELEASE "libryxrt.so.2"
  )

list(APPEND _cmake_import_check_targets valtra::ryxrt )
list(APPEND _cmake_import_check_files_for_valtra::ryxrt "${_IMPORT_PREFIX}/lib/libryxrt.so.2" )

# Import target "valtra::ryxapi" for configuration "Release"
set_property(TARGET valtra::ryxapi APPEND PROPERTY IMPORTED_CONFIGURATIONS RELEASE)
set_target_properties(valtra::ryxapi PROPERTIES
  IMPORTED_LOCATION_RELEASE "${_IMPORT_PREFIX}/lib/libryxapi.so.0.1.0"
  IMPORTED_SONAME_RELEASE "libryxapi.so.0"
  )

list(APPEND _cmake_import_check_targets valtra::ryxapi )
list(APPEND _cmake_import_check_files_for_valtra::ryxapi "${_IMPORT_PREFIX}/lib/libryxapi.so.0.1.0" )

# Import target "valtra::ryx_blas" for configuration "Release"
set_property(TARGET valtra::ryx_blas APPEND PROPERTY IMPORTED_CONFIGURATIONS RELEASE)
set_target_properties(valtra::ryx_blas PROPERTIES
  IMPORTED_LOCATION_RELEASE "${_IMPORT_PREFIX}/lib/libryx_blas.so.0.1.0"
  IMPORTED_SONAME_RELEASE "libryx_blas.so.0"
  )

list(APPEND _cmake_import_check_targets valtra::ryx_blas )
list(APPEND _cmake_import_check_files_for_valtra::ryx_blas "${_IMPORT_PREFIX}/lib/libryx_blas.so.0.1.0" )

# Import target "valtra::ryxcl" for configuration "Release"
set_property(TARGET valtra::ryxcl APPEND PROPERTY IMPORTED_CONFIGURATIONS RELEASE)
set_target_properties(valtra::ryxcl PROPERTIES
  IMPORTED_LOCATION_RELEASE "${_IMPORT_PREFIX}/lib/libryxcl.so.0.1.0"
  IMPORTED_SONAME_RELEASE "libryxcl.so.0"
  )

list(APPEND _cmake_import_check_targets valtra::ryxcl )
list(APPEND _cmake_import_check_files_for_valtra::ryxcl "${_IMPORT_PREFIX}/lib/libryxcl.so.0.1.0" )

# Import target "valtra::ryx_dnn" for configuration "Release"
set_property(TARGET valtra::ryx_dnn APPEND PROPERTY IMPORTED_CONFIGURATIONS RELEASE)
set_target_properties(valtra::ryx_dnn PROPERTIES
  IMPORTED_LOCATION_RELEASE "${_IMPORT_PREFIX}/lib/libryx_dnn.so.0.1.0"
  IMPORTED_SONAME_RELEASE "libryx_dnn.so.0"
  )

list(APPEND _cmake_import_check_targets valtra::ryx_dnn )
list(APPEND _cmake_import_check_files_for_valtra::ryx_dnn "${_IMPORT_PREFIX}/lib/libryx_dnn.so.0.1.0" )

# Import target "valtra::ryx_flash_attention" for configuration "Release"
set_property(TARGET valtra::ryx_flash_attention APPEND PROPERTY IMPORTED_CONFIGURATIONS RELEASE)
set_target_properties(valtra::ryx_flash_attention PROPERTIES
  IMPORTED_LOCATION_RELEASE "${_IMPORT_PREFIX}/lib/libryx_flash_attention.so.0.1.0"
  IMPORTED_SONAME_RELEASE "libryx_flash_attention.so.0"
  )

list(APPEND _cmake_import_check_targets valtra::ryx_flash_attention )
list(APPEND _cmake_import_check_files_for_valtra::ryx_flash_attention "${_IMPORT_PREFIX}/lib/libryx_flash_attention.so.0.1.0" )

# Import target "valtra::valtra" for configuration "Release"
set_property(TARGET valtra::valtra APPEND PROPERTY IMPORTED_CONFIGURATIONS RELEASE)
set_target_properties(valtra::valtra PROPERTIES
  IMPORTED_LOCATION_RELEASE "${_IMPORT_PREFIX}/lib/libvaltra.so.0.1.0"
  IMPORTED_SONAME_RELEASE "libvaltra.so.0"
  )

list(APPEND _cmake_import_check_targets valtra::valtra )
list(APPEND _cmake_import_check_files_for_valtra::valtra "${_IMPORT_PREFIX}/lib/libvaltra.so.0.1.0" )

# Import target "valtra::dmt_blocks" for configuration "Release"
set_property(TARGET valtra::dmt_blocks APPEND PROPERTY IMPORTED_CONFIGURATIONS RELEASE)
set_target_properties(valtra::dmt_blocks PROPERTIES
  IMPORTED_LOCATION_RELEASE "${_IMPORT_PREFIX}/lib/libdmt_blocks.so.0.1.0"
  IMPORTED_SONAME_RELEASE "libdmt_blocks.so.0"
  )

list(APPEND _cmake_import_check_targets valtra::dmt_blocks )
list(APPEND _cmake_import_check_files_for_valtra::dmt_blocks "${_IMPORT_PREFIX}/lib/libdmt_blocks.so.0.1.0" )

# Commands beyond this point should not need to know the version.
set(CMAKE_IMPORT_FILE_VERSION)
