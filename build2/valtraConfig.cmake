# find_package(valtra CONFIG): the imported targets valtra::ryxrt,
# valtra::ryxapi, valtra::ryxcl, valtra::ryx_blas, valtra::ryx_flash_attention,
# valtra::ryx_dnn, valtra::valtra and valtra::dmt_blocks. Each carries the
# package's include folder, C++20 and the package libraries it needs. MPI and
# oneDNN are private dependencies of libryxcl, libryx_blas and libryx_dnn: the
# loader finds them, and no header of the package includes theirs.

####### Expanded from @PACKAGE_INIT@ by configure_package_config_file() #######
####### Any changes to this file will be overwritten by the next CMake run ####
####### The input file was valtraConfig.cmake.in                            ########

get_filename_component(PACKAGE_PREFIX_DIR "${CMAKE_CURRENT_LIST_DIR}/../../../" ABSOLUTE)

macro(set_and_check _var _file)
  set(${_var} "${_file}")
  if(NOT EXISTS "${_file}")
    message(FATAL_ERROR "File or directory ${_file} referenced by variable ${_var} does not exist !")
  endif()
endmacro()

macro(check_required_components _NAME)
  foreach(comp ${${_NAME}_FIND_COMPONENTS})
    if(NOT ${_NAME}_${comp}_FOUND)
      if(${_NAME}_FIND_REQUIRED_${comp})
        set(${_NAME}_FOUND FALSE)
      endif()
    endif()
  endforeach()
endmacro()

####################################################################################
include(CMakeFindDependencyMacro)
find_dependency(Threads)
include(${CMAKE_CURRENT_LIST_DIR}/valtraTargets.cmake)
check_required_components(valtra)
