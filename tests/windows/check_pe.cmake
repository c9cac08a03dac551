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
execute_process(COMMAND "${OBJDUMP}" -p "${DLL}" OUTPUT_VARIABLE _out RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p failed on ${DLL}")
endif()
string(REPLACE "\n" ";" _lines "${_out}")

set(_imports "")
set(_exports "")
set(_module "")
set(_address_count "")
set(_in_names OFF)
foreach(_line IN LISTS _lines)
  if(_in_names)
    if(_line MATCHES "^[ \t]*\\[ *[0-9]+\\] (.+)$")
      list(APPEND _exports "${CMAKE_MATCH_1}")
      continue()
    endif()
    set(_in_names OFF)
  endif()
  if(_line MATCHES "^[ \t]*DLL Name: (.+)$")
    list(APPEND _imports "${CMAKE_MATCH_1}")
  elseif(_line MATCHES "^Name[ \t]+[0-9a-fA-F]+[ \t]+(.+)$")
    set(_module "${CMAKE_MATCH_1}")
  elseif(_address_count STREQUAL "" AND _line MATCHES "^[ \t]*Export Address Table[ \t]+([0-9a-fA-F]+)$")
    set(_address_count "${CMAKE_MATCH_1}")
  elseif(_line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(_in_names ON)
  endif()
endforeach()

list(SORT _exports)
if(NOT _exports STREQUAL "pc_create;pc_destroy;pc_latency;pc_process")
  message(FATAL_ERROR "${DLL} exports '${_exports}', expected exactly pc_create;pc_destroy;pc_latency;pc_process")
endif()
# Exports by ordinal only would not show up among the names.
if(NOT _address_count MATCHES "^0*4$")
  message(FATAL_ERROR "export address table holds '${_address_count}' entries, expected 4")
endif()
if(NOT _module STREQUAL "Sorvane.dll")
  message(FATAL_ERROR "export table names the module '${_module}', expected Sorvane.dll")
endif()

# The system DLLs a statically linked mingw build needs: the kernel and the C
# runtime (msvcrt, or the UCRT and its api-ms-win-crt-* forwarders).
# Everything else, libstdc++-6.dll, libgcc_s_*.dll and libwinpthread-1.dll in
# particular, fails the check.
if(NOT _imports)
  message(FATAL_ERROR "no import table found in ${DLL}")
endif()
foreach(_dll IN LISTS _imports)
  string(TOLOWER "${_dll}" _lower)
  if(NOT _lower MATCHES "^(kernel32|msvcrt|ucrtbase)\\.dll$"
     AND NOT _lower MATCHES "^api-ms-win-crt-[a-z0-9-]+\\.dll$")
    message(FATAL_ERROR "${DLL} imports ${_dll}, which is not a Windows system DLL")
  endif()
endforeach()
message(STATUS "${DLL}: module ${_module}, exports ${_exports}; imports ${_imports}")
