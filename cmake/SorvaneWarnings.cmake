# Warnings for Sorvane's own targets, applied PRIVATE so that nothing leaks to
# a parent project.
function(sorvane_set_warnings target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
      $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
  elseif(MSVC)
    target_compile_options(${target} PRIVATE /W4)
  endif()
endfunction()

# The library's own sources (src/): the warnings above, and with SORVANE_WERROR
# also implicit conversions that may change a value or its sign, with every
# warning an error. The sources are kept clean of both on 64-bit targets; CI
# builds with the option on.
function(sorvane_set_library_warnings target)
  sorvane_set_warnings(${target})
  if(SORVANE_WERROR AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Werror -Wconversion -Wsign-conversion)
  endif()
endfunction()

# The library's numerics: its single-precision arithmetic kept exactly as
# written, no contraction into fused multiply-adds and no fast-math, so that
# output is reproducible from machine to machine. -Wdouble-promotion flags
# any float expression that silently widens to double.
function(sorvane_set_numerics target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -ffp-contract=off -fno-fast-math -Wdouble-promotion)
  endif()
endfunction()
