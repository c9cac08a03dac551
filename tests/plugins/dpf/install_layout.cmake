# `cmake --install` of the vst3, clap and jack components into a scratch
# prefix puts exactly the plugin files where hosts look below the prefix.
#
#   cmake -DBUILD_DIR=... -DPREFIX=... -DEXPECTED=a;b;... -P install_layout.cmake
foreach(_var BUILD_DIR PREFIX EXPECTED)
  if(NOT ${_var})
    message(FATAL_ERROR "${_var} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
foreach(_component vst3 clap jack)
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --component ${_component} --prefix "${PREFIX}"
    RESULT_VARIABLE _rc OUTPUT_QUIET)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "cmake --install --component ${_component} failed")
  endif()
endforeach()
file(GLOB_RECURSE _files RELATIVE "${PREFIX}" "${PREFIX}/*")
# The packages' own documents (share/doc) come with a component install.
list(FILTER _files EXCLUDE REGEX "^share/doc/")
list(SORT _files)
set(_expected ${EXPECTED})
list(SORT _expected)
if(NOT _files STREQUAL _expected)
  message(FATAL_ERROR "installed '${_files}', expected '${_expected}'")
endif()
file(REMOVE_RECURSE "${PREFIX}")
message(STATUS "installed: ${_files}")
