#!/usr/bin/env bash
# The arm64 Debian packages that `make package` cross-builds, read without
# installing them (this machine cannot run them): each is the build
# machine's package of the same name for another processor. Same version,
# Architecture arm64, dependencies that name an arm64 machine's own packages
# (no cross-toolchain package, no architecture qualifier), the same file list
# with the multiarch triplet and the VST3 architecture folder changed, every
# ELF file an AArch64 one, the same TTL files in sorvane-lv2, and no lintian
# error.
#
#   deb_arm64_contents_test.sh SOURCE_DIR PACKAGES_DIR
#
# Exits 77 (skipped) when dpkg-deb or the cross binutils are missing, or when
# `make package` has not written the packages of both architectures.
set -euo pipefail
src="$1"
pkgs="$2"
skip=77

command -v dpkg-deb >/dev/null || { echo "SKIPPED: dpkg-deb is not installed (Debian package dpkg)"; exit $skip; }
readelf=aarch64-linux-gnu-readelf
command -v "$readelf" >/dev/null ||
  { echo "SKIPPED: $readelf is not installed (Debian package binutils-aarch64-linux-gnu)"; exit $skip; }
version="$(sed -n 's/^#define SORVANE_VERSION_STRING "\(.*\)"$/\1/p' "$src/include/sorvane.h")"
native="$(dpkg --print-architecture)"
native_triplet="$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)"
native_cpu="${native_triplet%%-*}"

fail() { echo "FAIL: $*"; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/sorvane-deb-arm64.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# The packages every cross build makes, then those whose parts need :arm64
# development packages or DPF, checked where both architectures have them.
names=()
for name in libsorvane1 libsorvane-dev sorvane-lv2; do
  for arch in arm64 "$native"; do
    [[ -f "$pkgs/${name}_${version}_${arch}.deb" ]] ||
      { echo "SKIPPED: $pkgs/${name}_${version}_${arch}.deb is missing (make package writes it)"; exit $skip; }
  done
  names+=("$name")
done
for name in sorvane-vst3 sorvane-clap sorvane-tools sorvane-jack; do
  if [[ -f "$pkgs/${name}_${version}_arm64.deb" && -f "$pkgs/${name}_${version}_${native}.deb" ]]; then
    names+=("$name")
  elif [[ -f "$pkgs/${name}_${version}_${native}.deb" ]]; then
    echo "$name: no arm64 package (its parts need :arm64 development packages); left out"
  fi
done

checked_elves=0
for name in "${names[@]}"; do
  deb="$pkgs/${name}_${version}_arm64.deb"
  twin="$pkgs/${name}_${version}_${native}.deb"
  [[ "$(dpkg-deb -f "$deb" Package)" == "$name" ]] || fail "$deb: Package is not $name"
  [[ "$(dpkg-deb -f "$deb" Version)" == "$version" ]] || fail "$name: Version is not $version"
  [[ "$(dpkg-deb -f "$deb" Architecture)" == arm64 ]] || fail "$name: Architecture is not arm64"
  for field in Depends Recommends Suggests Pre-Depends; do
    value="$(dpkg-deb -f "$deb" "$field")"
    if grep -qE -- '-cross|:arm64|:amd64' <<<"$value"; then
      fail "$name: $field names a cross-toolchain package or an architecture: $value"
    fi
  done
  # Every package the build machine's one depends on, the arm64 one does too.
  depends_names() { dpkg-deb -f "$1" Depends | tr ',' '\n' | sed -E 's/^ *([^ (]+).*/\1/' | sed '/^$/d' | sort -u; }
  missing_deps="$(comm -23 <(depends_names "$twin") <(depends_names "$deb"))"
  [[ -z "$missing_deps" ]] ||
    fail "$name: the $native package depends on $(tr '\n' ' ' <<<"$missing_deps")and the arm64 one does not"

  # The same files, in the target's folders.
  dpkg-deb -c "$twin" | awk '$6 != "./" {print $6}' | sed -e "s|$native_triplet|aarch64-linux-gnu|g" \
    -e "s|/Contents/$native_cpu-linux/|/Contents/aarch64-linux/|g" | sort >"$work/$name.expected"
  dpkg-deb -c "$deb" | awk '$6 != "./" {print $6}' | sort >"$work/$name.files"
  diff -u "$work/$name.expected" "$work/$name.files" >"$work/$name.diff" ||
    { cat "$work/$name.diff"; fail "$name: the arm64 package's files differ from the $native one's"; }

  mkdir -p "$work/$name/arm64" "$work/$name/native"
  dpkg-deb -x "$deb" "$work/$name/arm64"
  dpkg-deb -x "$twin" "$work/$name/native"
  while IFS= read -r -d '' file; do
    if [[ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' ')" == 7f454c46 ]]; then
      machine="$("$readelf" -h "$file" | sed -n 's/^ *Machine: *//p')"
      [[ "$machine" == AArch64 ]] || fail "$name: ${file#"$work/$name/arm64"} is for '$machine'"
      checked_elves=$((checked_elves + 1))
    fi
  done < <(find "$work/$name/arm64" -type f -print0)
  if [[ "$name" == sorvane-lv2 ]]; then
    for ttl in manifest.ttl sorvane.ttl; do
      cmp "$work/$name/native/usr/lib/lv2/sorvane.lv2/$ttl" "$work/$name/arm64/usr/lib/lv2/sorvane.lv2/$ttl" ||
        fail "sorvane-lv2: $ttl differs between the arm64 and the $native package"
    done
  fi
  echo "$name: arm64, $(wc -l <"$work/$name.files") entries as in the $native package; Depends: $(dpkg-deb -f "$deb" Depends)"
done
[[ $checked_elves -gt 0 ]] || fail "no ELF file in the arm64 packages"

if command -v lintian >/dev/null; then
  debs=()
  for name in "${names[@]}"; do debs+=("$pkgs/${name}_${version}_arm64.deb"); done
  lint="$(lintian --tag-display-limit 0 "${debs[@]}" 2>&1 | grep -v 'running with root privileges' || true)"
  [[ -z "$lint" ]] || printf 'lintian:\n%s\n' "$lint"
  ! grep -q '^E: ' <<<"$lint" || fail "lintian reports errors"
else
  echo "lintian is not installed: its check is left out"
fi
echo "arm64 packages: ${#names[@]} passed, 0 failed"
