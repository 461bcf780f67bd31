# valtra_shared_library(<target> VERSION_SCRIPT <file> SOURCES ...)
# A shared library whose exported symbols are exactly those its version script
# names; undefined symbols are link errors.
function(valtra_shared_library target)
  cmake_parse_arguments(ARG "" "VERSION_SCRIPT" "SOURCES" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  target_link_options(${target} PRIVATE
    -Wl,--no-undefined
    -Wl,--version-script=${ARG_VERSION_SCRIPT})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ARG_VERSION_SCRIPT})
endfunction()
