# Debian packages through CPack: one install component per package.
#
# A part of the project that ships in a package declares it next to its own
# install() rules:
#
#   sorvane_deb_package(COMPONENT tools NAME sorvane-tools SECTION sound
#     SUMMARY "one line"
#     DESCRIPTION "the long description"
#     [DEPENDS "libsorvane1 (= 1.0.0)" ...]   # beside what dpkg-shlibdeps finds
#     [PROVIDES ...] [LIBRARY])              # LIBRARY: a shared library package
#
# and installs its files with COMPONENT <component>. Each package also gets
# /usr/share/doc/<name>/copyright (the MIT licence in Debian's machine-readable
# form) and changelog.gz. sorvane_configure_packages(), called once at the
# end of the top-level CMakeLists.txt, turns the declarations into CPack's
# settings; `cpack -G DEB` in the build folder then writes one .deb per
# component, named name_version_architecture.deb.
#
# The packages are meant for a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr (as `make package` does), so that the library
# lands in Debian's multiarch folder (lib/<triplet>). The architecture is the
# one of the machine the binaries run on: dpkg's own for a native build, and
# for a cross build SORVANE_DEB_ARCHITECTURE (derived from the target
# processor when not given).

function(_sorvane_deb_default_architecture out)
  if(NOT CMAKE_CROSSCOMPILING)
    find_program(SORVANE_DPKG dpkg)
    if(SORVANE_DPKG)
      execute_process(COMMAND "${SORVANE_DPKG}" --print-architecture
        OUTPUT_VARIABLE _arch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
      if(_rc EQUAL 0 AND _arch)
        set(${out} "${_arch}" PARENT_SCOPE)
        return()
      endif()
    endif()
  endif()
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _cpu)
  set(_map "x86_64=amd64" "amd64=amd64" "aarch64=arm64" "arm64=arm64" "armv7l=armhf"
           "i686=i386" "i386=i386" "riscv64=riscv64" "ppc64le=ppc64el" "s390x=s390x")
  foreach(_pair IN LISTS _map)
    string(REPLACE "=" ";" _pair "${_pair}")
    list(GET _pair 0 _from)
    list(GET _pair 1 _to)
    if(_cpu STREQUAL _from)
      set(${out} "${_to}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "${_cpu}" PARENT_SCOPE)
endfunction()

_sorvane_deb_default_architecture(_sorvane_arch)
set(SORVANE_DEB_ARCHITECTURE "${_sorvane_arch}" CACHE STRING
  "Debian architecture of the packages (dpkg --print-architecture of the machine they are for)")

function(sorvane_deb_package)
  cmake_parse_arguments(PARSE_ARGV 0 arg "LIBRARY" "COMPONENT;NAME;SECTION;SUMMARY;DESCRIPTION"
    "DEPENDS;PROVIDES")
  foreach(_required COMPONENT NAME SECTION SUMMARY DESCRIPTION)
    if(NOT arg_${_required})
      message(FATAL_ERROR "sorvane_deb_package: ${_required} is missing")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY SORVANE_DEB_COMPONENTS "${arg_COMPONENT}")
  foreach(_field NAME SECTION SUMMARY DESCRIPTION DEPENDS PROVIDES LIBRARY)
    set_property(GLOBAL PROPERTY SORVANE_DEB_${arg_COMPONENT}_${_field} "${arg_${_field}}")
  endforeach()

  # The copyright file and the changelog every Debian package carries.
  set(_doc "${PROJECT_BINARY_DIR}/packaging/doc")
  file(READ "${PROJECT_SOURCE_DIR}/LICENSE" _licence)
  # The licence text from its "Permission" paragraph on, indented by one
  # space with blank lines written as " .", as the format asks.
  string(FIND "${_licence}" "Permission is hereby granted" _at)
  string(SUBSTRING "${_licence}" ${_at} -1 _body)
  string(STRIP "${_body}" _body)
  string(REPLACE "\n\n" "\n.\n" _body "${_body}")
  string(REPLACE "\n" "\n " _body "${_body}")
  file(WRITE "${_doc}/copyright"
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: Sorvane\n\n"
    "Files: *\nCopyright: 2026-2027 The Sorvane authors\nLicense: MIT\n\n"
    "License: MIT\n ${_body}\n")
  # A native package (no Debian revision in its version): changelog.gz.
  set(_changelog "${_doc}/${arg_NAME}/changelog")
  file(WRITE "${_changelog}"
    "${arg_NAME} (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
    "  * Release ${PROJECT_VERSION}; the changes are in CHANGELOG.md of the sources.\n\n"
    " -- ${SORVANE_DEB_MAINTAINER}  ${SORVANE_RELEASE_DATE}\n")
  add_custom_command(OUTPUT "${_changelog}.gz"
    COMMAND gzip -9nf -k "${_changelog}"
    DEPENDS "${_changelog}" VERBATIM)
  add_custom_target(sorvane_deb_doc_${arg_COMPONENT} ALL DEPENDS "${_changelog}.gz")
  # Only the package's own (component) install carries them; a plain
  # `cmake --install` does not.
  install(FILES "${_doc}/copyright" "${_changelog}.gz"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${arg_NAME}" COMPONENT ${arg_COMPONENT}
    EXCLUDE_FROM_ALL)
endfunction()

# The release's date, from its entry in CHANGELOG.md (so that two builds of
# one release write the same changelog), in the form Debian's changelog takes.
file(STRINGS "${PROJECT_SOURCE_DIR}/CHANGELOG.md" _release
  REGEX "^## \\[${PROJECT_VERSION}\\] - [0-9]+-[0-9]+-[0-9]+$")
string(REGEX REPLACE ".* - " "" _release_day "${_release}")
execute_process(COMMAND date -u -R -d "${_release_day}" OUTPUT_VARIABLE SORVANE_RELEASE_DATE
  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
if(NOT _release_day OR NOT _rc EQUAL 0)
  message(FATAL_ERROR "CHANGELOG.md has no dated entry '## [${PROJECT_VERSION}] - YYYY-MM-DD'")
endif()

set(SORVANE_DEB_MAINTAINER "The Sorvane authors <sorvane@users.noreply.github.com>" CACHE STRING
  "Maintainer field of the Debian packages")

function(sorvane_configure_packages)
  get_property(_components GLOBAL PROPERTY SORVANE_DEB_COMPONENTS)
  set(CPACK_PACKAGE_NAME "sorvane")
  set(CPACK_PACKAGE_VENDOR "The Sorvane authors")
  set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
  # Each package's own summary is the first line of its description; an
  # empty project summary keeps CPack from putting another line before it.
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
  set(CPACK_PACKAGE_CONTACT "${SORVANE_DEB_MAINTAINER}")
  set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
  set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
  set(CPACK_GENERATOR DEB)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_COMPONENTS_ALL ${_components})
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${SORVANE_DEB_ARCHITECTURE}")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SORVANE_DEB_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # dpkg-shlibdeps finds libsorvane.so.1, which the tools link, in the build.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}/src")
  # A cross build's C and C++ runtimes are those of Debian's cross sysroot
  # (/usr/aarch64-linux-gnu/lib), whose packages (libc6-arm64-cross, ...)
  # name the target's own packages in their shlibs files, some with an
  # architecture qualifier or the -cross name: scripts/package.sh rewrites
  # those to the plain names an arm64 machine installs.
  if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE AND EXISTS "/usr/${CMAKE_LIBRARY_ARCHITECTURE}/lib")
    list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "/usr/${CMAKE_LIBRARY_ARCHITECTURE}/lib")
  endif()
  set(_libraries "")
  foreach(_component IN LISTS _components)
    string(TOUPPER "${_component}" _up)
    foreach(_field NAME SECTION SUMMARY DESCRIPTION DEPENDS PROVIDES LIBRARY)
      get_property(_${_field} GLOBAL PROPERTY SORVANE_DEB_${_component}_${_field})
    endforeach()
    set(CPACK_DEBIAN_${_up}_PACKAGE_NAME "${_NAME}")
    set(CPACK_DEBIAN_${_up}_PACKAGE_SECTION "${_SECTION}")
    set(CPACK_DEBIAN_${_up}_DESCRIPTION "${_SUMMARY}\n${_DESCRIPTION}")
    if(_DEPENDS)
      string(REPLACE ";" ", " _DEPENDS "${_DEPENDS}")
      set(CPACK_DEBIAN_${_up}_PACKAGE_DEPENDS "${_DEPENDS}")
    endif()
    if(_PROVIDES)
      string(REPLACE ";" ", " _PROVIDES "${_PROVIDES}")
      set(CPACK_DEBIAN_${_up}_PACKAGE_PROVIDES "${_PROVIDES}")
    endif()
    if(_LIBRARY)
      list(APPEND _libraries "${_NAME}")
      # dpkg's ldconfig trigger (CPack's postinst and postrm also call
      # ldconfig, which lintian only warns about).
      set(_triggers "${PROJECT_BINARY_DIR}/packaging/${_component}/triggers")
      file(WRITE "${_triggers}" "activate-noawait ldconfig\n")
      set(CPACK_DEBIAN_${_up}_PACKAGE_CONTROL_EXTRA "${_triggers}")
      set(CPACK_DEBIAN_${_up}_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    endif()
  endforeach()
  # The shlibs file lets dpkg-shlibdeps compute "libsorvane1 (>= 1.0.0)" for
  # anything linking the library.
  if(_libraries)
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  endif()
  include(CPack)
endfunction()
