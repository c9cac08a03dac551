# Fails unless a Windows DLL exports exactly the four pc_ functions by
# undecorated name (under the module name Sorvane.dll) and imports only
# Windows system DLLs: no C++, gcc or pthread runtime DLL may be needed.
#
#   cmake -DDLL=Sorvane.dll -DOBJDUMP=x86_64-w64-mingw32-objdump -P check_pe.cmake
foreach(_var DLL OBJDUMP)
  if(NOT ${_var})
    message(FATAL_ERROR "${_var} is not set")
  endif()
endforeach()
include("${CMAKE_CURRENT_LIST_DIR}/pe_tables.cmake")
pe_tables("${DLL}" "${OBJDUMP}")

if(NOT PE_EXPORTS STREQUAL "pc_create;pc_destroy;pc_latency;pc_process")
  message(FATAL_ERROR "${DLL} exports '${PE_EXPORTS}', expected exactly pc_create;pc_destroy;pc_latency;pc_process")
endif()
# Exports by ordinal only would not show up among the names.
if(NOT PE_ADDRESS_COUNT MATCHES "^0*4$")
  message(FATAL_ERROR "export address table holds '${PE_ADDRESS_COUNT}' entries, expected 4")
endif()
if(NOT PE_MODULE STREQUAL "Sorvane.dll")
  message(FATAL_ERROR "export table names the module '${PE_MODULE}', expected Sorvane.dll")
endif()
pe_require_system_imports("${DLL}" "${PE_IMPORTS}")
message(STATUS "${DLL}: module ${PE_MODULE}, exports ${PE_EXPORTS}; imports ${PE_IMPORTS}")
