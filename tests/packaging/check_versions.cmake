# The version is stated once, by the SORVANE_VERSION_* macros of
# include/sorvane.h. Every other file that states it is either generated from
# it by the build or written by hand; this table holds each of them, source
# and generated alike, to the header.
#
#   cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DLV2_BUILT=0|1 -P check_versions.cmake
#
# A row is FILE|REGEX|PART: REGEX has one group, which must equal PART of the
# header's version (FULL is MAJOR.MINOR.PATCH) at every place REGEX matches,
# and it must match at least once, so a renamed field fails instead of being
# skipped. FILE starts with src/ or build/.

file(STRINGS "${SOURCE_DIR}/include/sorvane.h" _lines REGEX "^#define SORVANE_VERSION_")
foreach(_line IN LISTS _lines)
  if(_line MATCHES "^#define SORVANE_VERSION_(MAJOR|MINOR|PATCH) ([0-9]+)$")
    set(_header_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  endif()
endforeach()
foreach(_part MAJOR MINOR PATCH)
  if(NOT DEFINED _header_${_part})
    message(FATAL_ERROR "include/sorvane.h: no SORVANE_VERSION_${_part}")
  endif()
  set(_want_${_part} "${_header_${_part}}")
endforeach()
set(_want_FULL "${_want_MAJOR}.${_want_MINOR}.${_want_PATCH}")

set(_rows
  "src/include/sorvane.h|#define SORVANE_VERSION_STRING \"([^\"]*)\"|FULL"
  "src/python/sorvane/__init__.py|\n__version__ = \"([^\"]*)\"|FULL"
  "src/web/package.json|\n  \"version\": \"([^\"]*)\"|FULL"
  "src/bindings/dotnet/Sorvane.csproj|<Version>([^<]*)</Version>|FULL"
  "src/CHANGELOG.md|\n## \\[([0-9][0-9.]*)\\]|FULL"
  "build/sorvane.pc|\nVersion: ([^\n]*)|FULL"
  "build/SorvaneConfigVersion.cmake|set\\(PACKAGE_VERSION \"([^\"$]*)\"\\)|FULL")
if(LV2_BUILT)
  list(APPEND _rows
    "build/lib/lv2/sorvane.lv2/sorvane.ttl|lv2:minorVersion ([0-9]+)[^0-9]|MINOR"
    "build/lib/lv2/sorvane.lv2/sorvane.ttl|lv2:microVersion ([0-9]+)[^0-9]|PATCH")
endif()

# Checks TEXT against one row; sets OUT to the problems found ("" if none).
function(check_text text regex part file out)
  set(_problems "")
  string(REGEX MATCHALL "${regex}" _hits "${text}")
  if(NOT _hits)
    set(_problems "\n  ${file}: no match for ${regex}")
  endif()
  # The first match of the changelog is its newest release; any other file
  # states the version wherever the field occurs, and every place must agree.
  foreach(_hit IN LISTS _hits)
    string(REGEX MATCH "${regex}" _unused "${_hit}")
    if(NOT CMAKE_MATCH_1 STREQUAL _want_${part})
      string(APPEND _problems "\n  ${file}: ${CMAKE_MATCH_1}, the header says ${_want_${part}} (${part})")
    endif()
    if(file STREQUAL "src/CHANGELOG.md")
      break()
    endif()
  endforeach()
  set(${out} "${_problems}" PARENT_SCOPE)
endfunction()

set(_failures "")
foreach(_row IN LISTS _rows)
  string(REPLACE "|" ";" _fields "${_row}")
  list(GET _fields 0 _file)
  list(GET _fields 1 _regex)
  list(GET _fields 2 _part)
  string(REGEX REPLACE "^src/" "${SOURCE_DIR}/" _path "${_file}")
  string(REGEX REPLACE "^build/" "${BUILD_DIR}/" _path "${_path}")
  if(NOT EXISTS "${_path}")
    string(APPEND _failures "\n  ${_file}: missing")
    continue()
  endif()
  file(READ "${_path}" _text)
  check_text("${_text}" "${_regex}" ${_part} "${_file}" _problems)
  string(APPEND _failures "${_problems}")
  if(_problems)
    continue()
  endif()
  # The row must also see a drift: the same file with its first stated
  # version changed has to fail the check.
  string(REGEX MATCH "${_regex}" _first "${_text}")
  string(REPLACE "${CMAKE_MATCH_1}" "9${CMAKE_MATCH_1}" _drifted_hit "${_first}")
  string(FIND "${_text}" "${_first}" _at)
  string(LENGTH "${_first}" _len)
  string(SUBSTRING "${_text}" 0 ${_at} _before)
  math(EXPR _after_at "${_at} + ${_len}")
  string(SUBSTRING "${_text}" ${_after_at} -1 _after)
  check_text("${_before}${_drifted_hit}${_after}" "${_regex}" ${_part} "${_file}" _drift_problems)
  if(NOT _drift_problems)
    string(APPEND _failures "\n  ${_file}: the row does not notice a changed version")
  endif()
  message(STATUS "${_file}: ${_want_${_part}}")
endforeach()

if(_failures)
  message(FATAL_ERROR "versions that differ from include/sorvane.h (${_want_FULL}):${_failures}")
endif()
