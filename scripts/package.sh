#!/usr/bin/env bash
# Builds the packages people install, into BUILD/packages (make package).
#
#   scripts/package.sh [--build-dir DIR] [--skip-missing] [KIND...]
#
# KIND is any of deb deb-arm64 wheel npm windows nuget (default: all of them):
#   deb      the Debian packages, made by CPack from a build configured for
#            /usr in DIR/package-tree (the components and their package
#            names are declared beside the targets; cmake/SorvanePackaging.cmake)
#   deb-arm64  the same packages for 64-bit ARM (Architecture: arm64), from a
#            cross build in DIR/package-tree-arm64 (cmake/aarch64-linux-gnu.cmake);
#            those whose parts need :arm64 development packages (sorvane-tools,
#            sorvane-jack) are left out when they are not installed
#   wheel    sorvane-<version>-py3-none-<platform>.whl, the Python package
#            with libsorvane.so.1 inside, built offline with Debian's
#            setuptools and wheel
#   npm      sorvane-<version>.tgz, `npm pack` of web/ (needs web/sorvane.wasm
#            from the build)
#   windows  sorvane-<version>-win64.zip and -win32.zip (packaging/windows/
#            zip-contents.txt lists what goes in)
#   nuget    Sorvane.<version>.nupkg, put together from its .nuspec
#
# DIR is the build folder (default: build); everything is written inside it.
# PACKAGE_CMAKE_FLAGS (split at spaces) is added to the configuration of the
# tree the Debian packages and the wheel are made from, e.g. a cross toolchain
# file: the packages then take the target's architecture.
# A kind whose tools are missing is an error, or with --skip-missing (as
# `make test` runs it) a line naming the Debian packages to install.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

build="$root/build"
skip_missing=0
kinds=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build-dir) [[ "$2" == /* ]] && build="$2" || build="$PWD/$2"; shift 2 ;;
    --skip-missing) skip_missing=1; shift ;;
    deb|deb-arm64|wheel|npm|windows|nuget) kinds+=("$1"); shift ;;
    *) echo "package.sh: usage: scripts/package.sh [--build-dir DIR] [--skip-missing] [deb|deb-arm64|wheel|npm|windows|nuget]..." >&2
       exit 2 ;;
  esac
done
[[ ${#kinds[@]} -gt 0 ]] || kinds=(deb deb-arm64 wheel npm windows nuget)
cd "$root"

jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
out="$build/packages"
tree="$build/package-tree"
version="$(sed -n 's/^#define SORVANE_VERSION_STRING "\(.*\)"$/\1/p' include/sorvane.h)"
[[ -n "$version" ]] || { echo "package.sh: no SORVANE_VERSION_STRING in include/sorvane.h" >&2; exit 1; }
mkdir -p "$out"

# missing KIND PACKAGE... : fails, or with --skip-missing says what to install.
# Returns 0 when KIND must be skipped.
missing() {
  local kind="$1"; shift
  if [[ $skip_missing -eq 1 ]]; then
    echo "package: $kind skipped: install the Debian packages $*"
    return 0
  fi
  echo "package.sh: $kind needs the Debian packages $*" >&2
  exit 1
}

# The library, the tool and the plugin, configured for /usr. Built once for
# every kind that ships the native library.
tree_built=0
build_tree() {
  [[ $tree_built -eq 0 ]] || return 0
  cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DSORVANE_BUILD_TESTS=OFF -DSORVANE_BUILD_EXAMPLES=OFF -DSORVANE_BUILD_BENCH=OFF \
    -DSORVANE_BUILD_PYTHON=OFF -DSORVANE_BUILD_DOTNET=OFF -DSORVANE_BUILD_WEB=OFF \
    ${PACKAGE_CMAKE_FLAGS:-} >"$tree.configure.log" 2>&1 || { cat "$tree.configure.log" >&2; exit 1; }
  cmake --build "$tree" -j "$jobs" >/dev/null
  tree_built=1
}

package_deb() {
  local tools=()
  command -v dpkg-deb >/dev/null || tools+=(dpkg)
  command -v dpkg-shlibdeps >/dev/null || tools+=(dpkg-dev)
  if [[ ${#tools[@]} -gt 0 ]]; then missing deb "${tools[@]}" && return 0; fi
  build_tree
  local arch
  arch="$(dpkg --print-architecture)"
  rm -f "$out"/*_"$arch".deb "$tree/cpack"/*.deb
  (cd "$tree" && cpack -G DEB -B "$tree/cpack" >"$tree/cpack.log" 2>&1) ||
    { cat "$tree/cpack.log" >&2; exit 1; }
  cp "$tree/cpack"/*.deb "$out/"
  echo "package: $(cd "$out" && ls ./*_"$arch".deb | sed 's|^\./||' | tr '\n' ' ')"
}

package_deb-arm64() {
  local tools=()
  command -v dpkg-deb >/dev/null || tools+=(dpkg)
  command -v dpkg-shlibdeps >/dev/null || tools+=(dpkg-dev)
  command -v aarch64-linux-gnu-g++ >/dev/null || tools+=(g++-aarch64-linux-gnu)
  if [[ ${#tools[@]} -gt 0 ]]; then missing deb-arm64 "${tools[@]}" && return 0; fi
  local arm_tree="$build/package-tree-arm64" deb fields
  # The TTL generator runs at build time, under qemu-aarch64.
  command -v qemu-aarch64 >/dev/null || { missing deb-arm64 qemu-user && return 0; }
  # GNUInstallDirs picks Debian's multiarch library folder for native builds
  # only; the cross build names it.
  cmake -S . -B "$arm_tree" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib/aarch64-linux-gnu \
    -DSORVANE_BUILD_TESTS=OFF -DSORVANE_BUILD_EXAMPLES=OFF -DSORVANE_BUILD_TOOLS=ON -DSORVANE_BUILD_PLUGINS=ON \
    >"$arm_tree.configure.log" 2>&1 || { cat "$arm_tree.configure.log" >&2; exit 1; }
  cmake --build "$arm_tree" -j "$jobs" >/dev/null
  rm -rf "$arm_tree/cpack" "$arm_tree/rewrite"
  rm -f "$out"/*_arm64.deb
  (cd "$arm_tree" && cpack -G DEB -B "$arm_tree/cpack" >"$arm_tree/cpack.log" 2>&1) ||
    { cat "$arm_tree/cpack.log" >&2; exit 1; }
  # dpkg-shlibdeps read the cross sysroot's shlibs files (see
  # cmake/SorvanePackaging.cmake): libc6:arm64, libgcc-s1-arm64-cross, ...
  # become libc6, libgcc-s1, ..., the packages of an arm64 machine. The
  # files inside stay as CPack wrote them.
  for deb in "$arm_tree/cpack"/*_arm64.deb; do
    fields="$arm_tree/rewrite/$(basename "$deb" .deb)"
    mkdir -p "$fields"
    dpkg-deb -R "$deb" "$fields"
    sed -i -E '/^(Depends|Recommends|Suggests):/ s/([a-z0-9.+-]+)(-arm64-cross|:arm64)/\1/g' "$fields/DEBIAN/control"
    dpkg-deb --root-owner-group -Zgzip -b "$fields" "$out/$(basename "$deb")" >/dev/null
  done
  echo "package: $(cd "$out" && ls ./*_arm64.deb | sed 's|^\./||' | tr '\n' ' ')"
}

package_wheel() {
  local py=/usr/bin/python3
  if ! [[ -x $py ]] || ! $py -c 'import setuptools, wheel, pip' 2>/dev/null; then
    missing wheel python3-setuptools python3-wheel python3-pip && return 0
  fi
  build_tree
  # A copy of the package with the library and the licence inside, so the
  # source folder stays as it is.
  local stage="$tree/wheel-source"
  rm -rf "$stage" "$tree/wheel-build"
  mkdir -p "$stage"
  cp -r python/pyproject.toml python/setup.py python/README.md python/sorvane "$stage/"
  find "$stage" -name '__pycache__' -prune -exec rm -rf {} +
  rm -f "$stage"/sorvane/libsorvane* "$stage"/sorvane/sorvane.dll
  cp LICENSE "$stage/"
  # The soname's file itself (not a link): what the loader looks for first.
  cp -L "$tree/src/libsorvane.so.$(cut -d. -f1 <<<"$version")" "$stage/sorvane/"
  rm -f "$out"/sorvane-*.whl
  (cd "$stage" && PYTHONDONTWRITEBYTECODE=1 $py -m pip wheel --no-build-isolation --no-deps --no-index \
    --disable-pip-version-check -q -w "$out" .) ||
    { echo "package.sh: pip wheel failed" >&2; exit 1; }
  echo "package: $(cd "$out" && ls sorvane-*.whl)"
}

package_npm() {
  command -v npm >/dev/null || { missing npm npm && return 0; }
  if [[ ! -f web/sorvane.wasm ]] && ! command -v emcc >/dev/null; then
    missing npm emscripten && return 0
  fi
  # web/'s prepack check refuses a missing or outdated sorvane.wasm.
  rm -f "$out"/sorvane-*.tgz
  (cd web && npm pack --offline --no-audit --no-fund --loglevel=error --cache="$tree/npm-cache" \
    --pack-destination="$out" >/dev/null) || { echo "package.sh: npm pack failed" >&2; exit 1; }
  echo "package: $(cd "$out" && ls sorvane-*.tgz)"
}

# Sorvane.dll for both architectures, built as `make dll` builds them.
dlls_built=0
build_dlls() {
  [[ $dlls_built -eq 0 ]] || return 0
  JOBS="$jobs" bash scripts/windows-tests.sh --build-only --build-dir "$build" >"$tree.windows.log" 2>&1 ||
    { cat "$tree.windows.log" >&2; echo "package.sh: the Windows cross builds failed" >&2; exit 1; }
  dlls_built=1
}

package_windows() {
  command -v zip >/dev/null || { missing windows zip && return 0; }
  bash scripts/windows-tests.sh --available || { missing windows mingw-w64 wine64 && return 0; }
  mkdir -p "$tree"
  build_dlls
  local arch triplet machine bits vst3arch win stage top line optional from to
  for arch in win64 win32; do
    case $arch in
      win64) triplet=x86_64-w64-mingw32; machine=x64; bits=64; vst3arch=x86_64-win ;;
      win32) triplet=i686-w64-mingw32; machine=x86; bits=32; vst3arch=x86-win ;;
    esac
    win="$build/$arch"
    stage="$tree/$arch-zip"
    top="sorvane-$version-$arch"
    rm -rf "$stage"
    mkdir -p "$stage/$top"
    # The MSVC import library, made from the module-definition file.
    "$triplet-dlltool" -d src/api/sorvane.def -D Sorvane.dll -l "$stage/Sorvane.lib"
    while read -r line; do
      [[ -z "$line" || "$line" == \#* ]] && continue
      optional=0
      if [[ "$line" == "? "* ]]; then optional=1; line="${line#? }"; fi
      read -r from to <<<"$line"
      from="${from//\{win\}/$win}"
      from="${from//\{src\}/$root}"
      from="${from//\{stage\}/$stage}"
      from="${from//\{vst3arch\}/$vst3arch}"
      to="${to//\{vst3arch\}/$vst3arch}"
      if [[ ! -f "$from" ]]; then
        if [[ $optional -eq 1 ]]; then echo "package: $arch zip: $from was not built, left out"; continue; fi
        echo "package.sh: $from (for $to in the $arch zip) is missing" >&2; exit 1
      fi
      mkdir -p "$(dirname "$stage/$top/$to")"
      if [[ "$to" == README.txt ]]; then
        # Filled in and with Windows line ends.
        sed -e "s/@VERSION@/$version/g; s/@ARCH@/$arch/g; s/@BITS@/$bits/g; s/@MACHINE@/$machine/g" \
          -e 's/$/\r/' "$from" >"$stage/$top/$to"
      else
        cp "$from" "$stage/$top/$to"
      fi
    done <packaging/windows/zip-contents.txt
    rm -f "$out/$top.zip"
    (cd "$stage" && zip -qrX "$out/$top.zip" "$top")
    echo "package: $top.zip"
  done
}

# The NuGet package, put together by hand where no dotnet SDK is installed
# (with one, `dotnet pack bindings/dotnet/Sorvane.csproj` makes the
# netstandard2.0 build): Sorvane.Net.dll compiled by Mono's mcs (so for
# .NET Framework 4.5, lib/net45), and the native library for each runtime
# under the name the runtime looks for when Sorvane.cs imports "Sorvane".
package_nuget() {
  command -v zip >/dev/null || { missing nuget zip && return 0; }
  command -v mcs >/dev/null || { missing nuget mono-mcs && return 0; }
  bash scripts/windows-tests.sh --available || { missing nuget mingw-w64 wine64 && return 0; }
  build_tree
  build_dlls
  local stage="$tree/nuget"
  rm -rf "$stage"
  mkdir -p "$stage/lib/net45" "$stage/runtimes/win-x64/native" "$stage/runtimes/win-x86/native" \
    "$stage/runtimes/linux-x64/native" "$stage/_rels"
  # The assembly's version is the header's.
  printf '[assembly: System.Reflection.AssemblyVersion("%s.0")]\n[assembly: System.Reflection.AssemblyInformationalVersion("%s")]\n' \
    "$version" "$version" >"$tree/nuget-version.cs"
  mcs -nologo -langversion:7 -unsafe -warnaserror -target:library "-doc:$stage/lib/net45/Sorvane.Net.xml" \
    "-out:$stage/lib/net45/Sorvane.Net.dll" bindings/dotnet/Sorvane.cs "$tree/nuget-version.cs"
  cp "$build/win64/bin/Sorvane.dll" "$stage/runtimes/win-x64/native/Sorvane.dll"
  cp "$build/win32/bin/Sorvane.dll" "$stage/runtimes/win-x86/native/Sorvane.dll"
  cp -L "$tree/src/libsorvane.so.$(cut -d. -f1 <<<"$version")" "$stage/runtimes/linux-x64/native/libSorvane.so"
  cp LICENSE "$stage/LICENSE"
  sed "s/@VERSION@/$version/g" packaging/nuget/Sorvane.nuspec.in >"$stage/Sorvane.nuspec"
  cp packaging/nuget/Content_Types.xml "$stage/[Content_Types].xml"
  cp packaging/nuget/rels.xml "$stage/_rels/.rels"
  rm -f "$out"/Sorvane.*.nupkg
  (cd "$stage" && zip -qrXD "$out/Sorvane.$version.nupkg" '[Content_Types].xml' _rels Sorvane.nuspec LICENSE lib runtimes)
  echo "package: Sorvane.$version.nupkg"
}

for kind in "${kinds[@]}"; do
  "package_$kind"
done
