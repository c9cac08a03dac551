# Installs the build into a scratch prefix, then builds and runs a consumer
# through find_package(Sorvane) and another through pkg-config.
#
# For a cross build, TOOLCHAIN is its toolchain file (the consumer project is
# configured with it) and EMULATOR runs the consumers (Wine, which finds the
# installed DLL through WINEPATH, or qemu); EXE_SUFFIX ends the programs'
# names (.exe for Windows).

# Runs a command and fails, naming LABEL and showing what it printed, unless
# it exits 0. What it printed is left in run_out.
function(run_checked label)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${label} failed:\n${out}")
  endif()
  set(run_out "${out}" PARENT_SCOPE)
endfunction()

# Builds a consumer with the command after BUILD, then runs the program
# named after RUN and shows what it printed under LABEL.
function(build_and_run label)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "RUN" "BUILD")
  run_checked("${label}: the build" ${arg_BUILD})
  run_checked("${label}: the run" ${EMULATOR} "${arg_RUN}")
  message(STATUS "${label}:\n${run_out}")
endfunction()

file(REMOVE_RECURSE "${WORK}")
run_checked("cmake --install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${WORK}/prefix")
foreach(f include/sorvane.h lib/pkgconfig/sorvane.pc lib/cmake/Sorvane/SorvaneConfig.cmake
          lib/cmake/Sorvane/SorvaneConfigVersion.cmake)
  if(NOT EXISTS "${WORK}/prefix/${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

set(exe "${EXE_SUFFIX}")
set(cross_options "")
if(TOOLCHAIN)
  # The toolchain confines package searches to the cross sysroot, so the
  # package folder is named outright.
  set(cross_options "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}" "-DSorvane_DIR=${WORK}/prefix/lib/cmake/Sorvane")
  set(ENV{WINEPATH} "${WORK}/prefix/bin")
endif()

run_checked("consumer configure" "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${WORK}/consumer"
  -DCMAKE_PREFIX_PATH=${WORK}/prefix -DCMAKE_BUILD_TYPE=Release ${cross_options})
build_and_run("find_package" BUILD "${CMAKE_COMMAND}" --build "${WORK}/consumer" RUN "${WORK}/consumer/consumer${exe}")

if(README AND EXAMPLE)
  # The README's CMake snippet, word for word, on the README's example host.
  file(READ "${README}" readme)
  string(REGEX MATCH "CMake:\n\n```cmake\n([^`]*)```" snippet_block "${readme}")
  if(NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "no CMake snippet after \"CMake:\" in ${README}")
  endif()
  file(WRITE "${WORK}/snippet/CMakeLists.txt"
    "cmake_minimum_required(VERSION 3.16)\nproject(Snippet C)\nadd_executable(my_host \"${EXAMPLE}\")\n${CMAKE_MATCH_1}")
  run_checked("the README's CMake snippet: configure" "${CMAKE_COMMAND}" -S "${WORK}/snippet" -B "${WORK}/snippet/build"
    -DCMAKE_PREFIX_PATH=${WORK}/prefix -DCMAKE_BUILD_TYPE=Release ${cross_options})
  set(saved_path "$ENV{LD_LIBRARY_PATH}")
  set(ENV{LD_LIBRARY_PATH} "${WORK}/prefix/lib")
  build_and_run("examples/example_host.c through the README's CMake snippet"
    BUILD "${CMAKE_COMMAND}" --build "${WORK}/snippet/build" RUN "${WORK}/snippet/build/my_host${exe}")
  set(ENV{LD_LIBRARY_PATH} "${saved_path}")
endif()

if(PKG_CONFIG AND C_COMPILER)
  # Only the installed .pc file: a cross build must never pick up the build
  # machine's own packages.
  set(ENV{PKG_CONFIG_LIBDIR} "${WORK}/prefix/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  execute_process(COMMAND "${PKG_CONFIG}" --cflags --libs sorvane OUTPUT_VARIABLE flags RESULT_VARIABLE rc
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know sorvane")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(ENV{LD_LIBRARY_PATH} "${WORK}/prefix/lib")
  build_and_run("pkg-config consumer"
    BUILD "${C_COMPILER}" "${SOURCE}/main.c" ${flags} -o "${WORK}/pc-consumer${exe}" RUN "${WORK}/pc-consumer${exe}")
  # The README's pkg-config line, on the README's example host:
  #   cc my_host.c $(pkg-config --cflags --libs sorvane) -lm -o my_host
  # (the host calls sin() itself, hence -lm).
  build_and_run("examples/example_host.c through the README's pkg-config line"
    BUILD "${C_COMPILER}" "${EXAMPLE}" ${flags} -lm -o "${WORK}/example-host${exe}" RUN "${WORK}/example-host${exe}")
endif()
