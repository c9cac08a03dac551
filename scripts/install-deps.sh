#!/usr/bin/env bash
# Installs the Debian packages of a package list that are missing.
#
#   scripts/install-deps.sh [--require NAME]... [LIST]
#
# LIST defaults to scripts/packages.txt; its header describes the format: core
# packages first, then optional sections that each start with a "[NAME] what
# it enables" line. A list without section lines (bench/packages.txt) is all
# core. --require NAME makes section NAME required as well (make demo asks for
# "demo").
#
# As root, every missing package is installed with apt-get, optional ones
# included. Anyone else is told what to install: a missing core or required
# package is an error (exit 1); missing optional packages are listed, section
# by section, as skipped, and the script succeeds, since the build leaves
# those parts out.
# A line "PACKAGE unless-command CMD" is skipped when CMD is already on PATH
# (npm where another npm is installed). A package of another architecture
# ("wine32:i386") has that architecture added to dpkg first (as root).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

required_sections=()
list=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --require) required_sections+=("$2"); shift 2 ;;
    -*) echo "usage: $0 [--require NAME]... [LIST]" >&2; exit 2 ;;
    *) list="$1"; shift ;;
  esac
done
list="${list:-$here/packages.txt}"

# Whether $1 is one of the remaining arguments.
in_list() {
  local needle="$1" item
  shift
  for item in "$@"; do [[ "$item" == "$needle" ]] && return 0; done
  return 1
}

# Core packages (no section) and --require'd sections are required.
is_required() {
  [[ -z "$1" ]] || in_list "$1" "${required_sections[@]+"${required_sections[@]}"}"
}

is_installed() {
  [[ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)" == "install ok installed" ]]
}

missing_required=()      # core and --require'd sections
missing_optional=()      # every other section
skipped_lines=()         # "section (what it enables): packages" for the report
section=""
section_note=""
section_missing=()
known_sections=()

close_section() {
  if [[ -n "$section" && ${#section_missing[@]} -gt 0 ]] && ! is_required "$section"; then
    skipped_lines+=("$section ($section_note): ${section_missing[*]}")
  fi
  section_missing=()
}

while IFS= read -r line || [[ -n "$line" ]]; do
  # A comment starts with '#' at the start of a line or after white space,
  # so a '#' inside a word ("C#") is kept.
  [[ "$line" =~ ^[[:space:]]*# ]] && continue
  line="${line%%[[:space:]]#*}"
  read -r first rest <<<"$line" || true
  [[ -z "${first:-}" ]] && continue
  if [[ "$first" =~ ^\[([A-Za-z0-9_-]+)\]$ ]]; then
    close_section
    section="${BASH_REMATCH[1]}"
    section_note="${rest:-optional}"
    section_note="${section_note%:}"  # the report adds its own colon
    known_sections+=("$section")
    continue
  fi
  if [[ "${rest:-}" =~ ^unless-command[[:space:]]+([^[:space:]]+) ]] &&
     command -v "${BASH_REMATCH[1]}" >/dev/null 2>&1; then
    continue
  fi
  is_installed "$first" && continue
  if is_required "$section"; then
    missing_required+=("$first")
  else
    missing_optional+=("$first")
    section_missing+=("$first")
  fi
done < "$list"
close_section

for name in "${required_sections[@]+"${required_sections[@]}"}"; do
  if ! in_list "$name" "${known_sections[@]+"${known_sections[@]}"}"; then
    echo "install-deps.sh: $list has no section [$name]" >&2
    exit 2
  fi
done

missing=("${missing_required[@]+"${missing_required[@]}"}" "${missing_optional[@]+"${missing_optional[@]}"}")
if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

# The foreign architectures the missing packages need that dpkg lacks.
new_architectures=()
for name in "${missing[@]}"; do
  [[ "$name" == *:* ]] || continue
  arch="${name##*:}"
  if ! in_list "$arch" $(dpkg --print-architecture) $(dpkg --print-foreign-architectures) \
         "${new_architectures[@]+"${new_architectures[@]}"}"; then
    new_architectures+=("$arch")
  fi
done

if [[ $(id -u) -eq 0 ]]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  for arch in "${new_architectures[@]+"${new_architectures[@]}"}"; do
    echo "Adding the dpkg architecture $arch"
    dpkg --add-architecture "$arch"
  done
  apt-get -o DPkg::Lock::Timeout=900 update -qq
  apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
  exit 0
fi

for arch in "${new_architectures[@]+"${new_architectures[@]}"}"; do
  echo "Packages of architecture $arch need it added first:  sudo dpkg --add-architecture $arch && sudo apt-get update" >&2
done
if [[ ${#skipped_lines[@]} -gt 0 ]]; then
  echo "Optional Debian packages are not installed; the parts that need them are left out:" >&2
  printf '  %s\n' "${skipped_lines[@]}" >&2
  echo "To include them:  sudo apt-get install ${missing_optional[*]}" >&2
fi
if [[ ${#missing_required[@]} -gt 0 ]]; then
  echo "These Debian packages are needed and not installed:" >&2
  echo "  ${missing_required[*]}" >&2
  echo "Install them with:  sudo apt-get install ${missing_required[*]}" >&2
  exit 1
fi
exit 0
