# What `objdump -p` reads from a Windows binary's tables, for the -P scripts
# that check them (check_pe.cmake here, tests/plugins/dpf/check_plugin_pe.cmake).

# Sets, in the caller's scope, PE_IMPORTS (the DLL names of the import
# table), PE_EXPORTS (the names in the export name table, sorted), PE_MODULE
# (the module name the export table gives) and PE_ADDRESS_COUNT (the export
# address table's entry count, in hex as objdump prints it). Fails if objdump
# does.
function(pe_tables binary objdump)
  execute_process(COMMAND "${objdump}" -p "${binary}" OUTPUT_VARIABLE _out RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${objdump} -p failed on ${binary}")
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
  set(PE_IMPORTS "${_imports}" PARENT_SCOPE)
  set(PE_EXPORTS "${_exports}" PARENT_SCOPE)
  set(PE_MODULE "${_module}" PARENT_SCOPE)
  set(PE_ADDRESS_COUNT "${_address_count}" PARENT_SCOPE)
endfunction()

# Fails unless 'imports' (PE_IMPORTS of 'binary') is not empty and names only
# the system DLLs a statically linked mingw build needs: the kernel and the C
# runtime (msvcrt, or the UCRT and its api-ms-win-crt-* forwarders).
# Everything else, libstdc++-6.dll, libgcc_s_*.dll and libwinpthread-1.dll in
# particular, fails the check.
function(pe_require_system_imports binary imports)
  if(NOT imports)
    message(FATAL_ERROR "no import table found in ${binary}")
  endif()
  foreach(_dll IN LISTS imports)
    string(TOLOWER "${_dll}" _lower)
    if(NOT _lower MATCHES "^(kernel32|msvcrt|ucrtbase)\\.dll$"
       AND NOT _lower MATCHES "^api-ms-win-crt-[a-z0-9-]+\\.dll$")
      message(FATAL_ERROR "${binary} imports ${_dll}, which is not a Windows system DLL")
    endif()
  endforeach()
endfunction()
