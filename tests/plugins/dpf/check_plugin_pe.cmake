# Fails unless a Windows plugin binary exports exactly the names in EXPORTS
# (a ;-list) and imports only Windows system DLLs: the kernel and the C
# runtime, never libstdc++, libgcc or winpthread DLLs (the same rule as
# tests/windows/check_pe.cmake for Sorvane.dll).
#
#   cmake -DBINARY=Sorvane.clap -DEXPORTS=clap_entry -DOBJDUMP=x86_64-w64-mingw32-objdump -P check_plugin_pe.cmake
foreach(_var BINARY EXPORTS OBJDUMP)
  if(NOT ${_var})
    message(FATAL_ERROR "${_var} is not set")
  endif()
endforeach()
include("${CMAKE_CURRENT_LIST_DIR}/../../windows/pe_tables.cmake")
pe_tables("${BINARY}" "${OBJDUMP}")
set(_expected ${EXPORTS})
list(SORT _expected)
if(NOT PE_EXPORTS STREQUAL _expected)
  message(FATAL_ERROR "${BINARY} exports '${PE_EXPORTS}', expected exactly '${_expected}'")
endif()
pe_require_system_imports("${BINARY}" "${PE_IMPORTS}")
message(STATUS "${BINARY}: exports ${PE_EXPORTS}; imports ${PE_IMPORTS}")
