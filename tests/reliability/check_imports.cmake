# Fails if the shared library imports anything beyond what a lock-free,
# thread-free, I/O-free real-time library needs: the C++ runtime's
# allocation and exception support (used by pc_create), the random device
# (read once by pc_create), memory copies, the mathematics functions and the
# floating-point environment.
# A mutex, a thread, a condition variable, a thread-safe static (guarded by a
# lock), file or console I/O, an environment or clock query would each show
# up here as an import of its own.
execute_process(COMMAND "${NM}" -D --undefined-only "${LIBRARY}"
  OUTPUT_VARIABLE _out RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" _lines "${_out}")

set(_allowed
  # Allocation and exceptions, through the C++ runtime.
  "^_Znwm$" "^_Znam$" "^_ZdlPv(m)?$" "^_ZdaPv(m)?$" "^_Znw.*St11align_val_t" "^_Zdl.*St11align_val_t"
  "^__cxa_(allocate_exception|free_exception|throw|rethrow|begin_catch|end_catch|finalize|pure_virtual)$"
  "^__gxx_personality_v0$" "^_Unwind_Resume$"
  "^_ZSt(17|18|19|20|21|24|25|28)__throw_[a-z_]+(PKc)?$"
  "^_ZNSt[0-9]+(length_error|invalid_argument|out_of_range|bad_alloc|bad_array_new_length|runtime_error|logic_error)(C[12]|D[012]).*"
  "^_ZTISt[0-9]+(length_error|invalid_argument|out_of_range|bad_alloc|bad_array_new_length|runtime_error|logic_error)$"
  "^_ZTVSt[0-9]+(length_error|invalid_argument|out_of_range|bad_alloc|runtime_error|logic_error)$"
  # The random device, read once when an instance is created.
  "^_ZNSt13random_device[0-9]+_M_(init|init_pretr1|fini|getval|getval_pretr1|getentropy)"
  # Memory and mathematics.
  "^mem(cpy|move|set|cmp)$"
  "^(sin|cos|sincos|tan|asin|acos|atan|atan2|exp|exp2|expm1|log|log2|log10|log1p|pow|sqrt|cbrt|hypot|floor|ceil|round|lround|llround|trunc|fmod|remainder|ldexp|frexp|modf|fabs|nearbyint|rint|lrint)f?$"
  # The floating-point environment, saved and restored around every call on
  # targets without the library's own mode hooks (they touch only the
  # floating-point registers).
  "^(feholdexcept|fesetenv|fegetenv)$"
  # Link-time markers of the toolchain.
  "^_ITM_(de)?registerTMCloneTable$" "^__gmon_start__$" "^__stack_chk_fail$")

set(_bad "")
set(_count 0)
foreach(_line IN LISTS _lines)
  if(NOT _line MATCHES "^ *[UwWv] +([^ ]+)$")
    continue()
  endif()
  string(REGEX REPLACE "@.*$" "" _name "${CMAKE_MATCH_1}")
  math(EXPR _count "${_count} + 1")
  set(_ok FALSE)
  foreach(_pattern IN LISTS _allowed)
    if(_name MATCHES "${_pattern}")
      set(_ok TRUE)
      break()
    endif()
  endforeach()
  if(NOT _ok)
    list(APPEND _bad "${_name}")
  endif()
endforeach()
if(_count EQUAL 0)
  message(FATAL_ERROR "no imports read from ${LIBRARY}")
endif()
if(_bad)
  string(REPLACE ";" "\n  " _list "${_bad}")
  message(FATAL_ERROR "the library imports functions outside the real-time set:\n  ${_list}")
endif()
message(STATUS "${_count} imports, all allocation, exceptions, random device, memory or mathematics")
