# Installs the build into a scratch prefix, then builds and runs a consumer
# through find_package(Sorvane) and another through pkg-config.
# Compiles a C host with C_COMPILER and the given sources and flags into
# EXE, runs it, and fails naming LABEL if either step fails.
function(compile_and_run label exe)
  execute_process(COMMAND "${C_COMPILER}" ${ARGN} -o "${exe}" RESULT_VARIABLE rc ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${label}: the build failed:\n${out}")
  endif()
  execute_process(COMMAND "${exe}" RESULT_VARIABLE rc OUTPUT_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${label}: the run failed: ${out}")
  endif()
  message(STATUS "${label}:\n${out}")
endfunction()

file(REMOVE_RECURSE "${WORK}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${WORK}/prefix"
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()
foreach(f include/sorvane.h lib/pkgconfig/sorvane.pc lib/cmake/Sorvane/SorvaneConfig.cmake
          lib/cmake/Sorvane/SorvaneConfigVersion.cmake)
  if(NOT EXISTS "${WORK}/prefix/${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${WORK}/consumer"
    -DCMAKE_PREFIX_PATH=${WORK}/prefix -DCMAKE_BUILD_TYPE=Release
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "consumer configure failed:\n${out}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${WORK}/consumer" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "consumer build failed:\n${out}")
endif()
execute_process(COMMAND "${WORK}/consumer/consumer" RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "consumer run failed: ${out}")
endif()
message(STATUS "find_package: ${out}")

if(PKG_CONFIG AND C_COMPILER)
  set(ENV{PKG_CONFIG_PATH} "${WORK}/prefix/lib/pkgconfig")
  execute_process(COMMAND "${PKG_CONFIG}" --cflags --libs sorvane OUTPUT_VARIABLE flags RESULT_VARIABLE rc
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know sorvane")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(ENV{LD_LIBRARY_PATH} "${WORK}/prefix/lib")
  compile_and_run("pkg-config consumer" "${WORK}/pc-consumer" "${SOURCE}/main.c" ${flags})
  # The README's pkg-config line, on the README's example host:
  #   cc my_host.c $(pkg-config --cflags --libs sorvane) -lm -o my_host
  # (the host calls sin() itself, hence -lm).
  compile_and_run("examples/example_host.c through the README's pkg-config line" "${WORK}/example-host"
    "${EXAMPLE}" ${flags} -lm)
endif()
