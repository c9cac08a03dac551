# Installs the build into a scratch prefix, then builds and runs a consumer
# through find_package(Sorvane) and another through pkg-config.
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
  execute_process(COMMAND "${C_COMPILER}" "${SOURCE}/main.c" ${flags} -o "${WORK}/pc-consumer"
    RESULT_VARIABLE rc ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config build failed:\n${out}")
  endif()
  set(ENV{LD_LIBRARY_PATH} "${WORK}/prefix/lib")
  execute_process(COMMAND "${WORK}/pc-consumer" RESULT_VARIABLE rc OUTPUT_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config consumer run failed: ${out}")
  endif()
  message(STATUS "pkg-config: ${out}")

  # The README's pkg-config line, on the README's example host:
  #   cc my_host.c $(pkg-config --cflags --libs sorvane) -lm -o my_host
  # (the host calls sin() itself, hence -lm).
  execute_process(COMMAND "${C_COMPILER}" "${EXAMPLE}" ${flags} -lm -o "${WORK}/example-host"
    RESULT_VARIABLE rc ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the README's pkg-config build of examples/example_host.c failed:\n${out}")
  endif()
  execute_process(COMMAND "${WORK}/example-host" RESULT_VARIABLE rc OUTPUT_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "examples/example_host.c built through pkg-config failed: ${out}")
  endif()
  message(STATUS "example host through pkg-config:\n${out}")
endif()
