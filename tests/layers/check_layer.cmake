# A layer's include root lets it include its own headers and those of the
# layers below it, and nothing above. For LAYER, compiles (syntax only) one
# probe per layer that includes that layer's main header through LAYER's
# include root: those at or below LAYER must compile, those above must fail
# because the header is not found. Also fails on a source file of src/ that
# reaches another folder by a relative path, which would go around the roots.
#
#   cmake -DCXX=<compiler> -DLAYER=<layer> -DLAYERS="simd;fft;..." -DROOT=<include root>
#         -DPUBLIC_INCLUDE=<include/> -DSOURCE=<src/> -DWORK=<folder> -P check_layer.cmake
set(_headers simd=simd/lanes.h fft=fft/fft.h stft=stft/stft.h engine=engine/shift_engine.h api=api/pc_instance.h)
file(MAKE_DIRECTORY "${WORK}")
set(_below TRUE)
set(_failures "")
foreach(_layer IN LISTS LAYERS)
  set(_header "")
  foreach(_pair IN LISTS _headers)
    if(_pair MATCHES "^${_layer}=(.*)$")
      set(_header "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(NOT _header)
    message(FATAL_ERROR "no probe header for layer ${_layer}")
  endif()
  set(_probe "${WORK}/${LAYER}_includes_${_layer}.cpp")
  file(WRITE "${_probe}" "#include \"${_header}\"\nint main() { return 0; }\n")
  execute_process(COMMAND "${CXX}" -std=c++17 -fsyntax-only "-I${PUBLIC_INCLUDE}" "-I${ROOT}" "${_probe}"
    RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(_below AND NOT _result EQUAL 0)
    string(APPEND _failures "${LAYER} cannot include ${_header} (a layer at or below it):\n${_err}\n")
  elseif(NOT _below AND _result EQUAL 0)
    string(APPEND _failures "${LAYER} can include ${_header}, a header of a higher layer\n")
  elseif(NOT _below AND NOT _err MATCHES "${_header}")
    string(APPEND _failures "${LAYER} including ${_header} failed for another reason than the missing header:\n${_err}\n")
  endif()
  if(_layer STREQUAL LAYER)
    set(_below FALSE)
  endif()
endforeach()

file(GLOB _sources "${SOURCE}/${LAYER}/*")
foreach(_file IN LISTS _sources)
  file(STRINGS "${_file}" _relative REGEX "^[ \t]*#[ \t]*include[ \t]*\"\\.\\./")
  if(_relative)
    string(APPEND _failures "${_file} includes by a relative path: ${_relative}\n")
  endif()
endforeach()

if(_failures)
  message(FATAL_ERROR "${_failures}")
endif()
message(STATUS "${LAYER}: includes its own and lower layers only")
