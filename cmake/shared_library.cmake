# valtra_shared_library(<target> VERSION_SCRIPT <file> SOURCES ...)
# A shared library whose exported symbols are exactly those its version script
# names; undefined symbols are link errors. It is versioned with the project
# (SONAME lib<target>.so.<major>), installed into the library folder with the
# package's targets, and finds the libraries it needs beside itself once
# installed (RUNPATH $ORIGIN).
function(valtra_shared_library target)
  cmake_parse_arguments(ARG "" "VERSION_SCRIPT" "SOURCES" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  target_link_options(${target} PRIVATE
    -Wl,--no-undefined
    -Wl,--version-script=${ARG_VERSION_SCRIPT})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ARG_VERSION_SCRIPT})
  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    INSTALL_RPATH "$ORIGIN")
  target_compile_features(${target} PUBLIC cxx_std_20)
  install(TARGETS ${target} EXPORT valtraTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  set_property(GLOBAL APPEND PROPERTY VALTRA_INSTALLED_LIBRARIES ${target})
endfunction()

# valtra_public_headers(<target> <dir>...)
# The folders of the target's public headers: on its include path and its
# users' while building, installed under the package's include folder (whose
# headers include nothing else).
function(valtra_public_headers target)
  foreach(dir ${ARGN})
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${dir}>)
    install(DIRECTORY ${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
  endforeach()
  target_include_directories(${target} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endfunction()
