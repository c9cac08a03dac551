#!/usr/bin/env bash
# scripts/install-deps.sh as a user who cannot install: the report of the
# optional sections whose packages are missing quotes each section's note
# whole ("C#" is not cut at its '#') and with one colon before the packages.
# Run as root, it runs the script as nobody (from a copy nobody can reach),
# since root would install.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$root/scripts/install-deps.sh" "$work/"
cat >"$work/list.txt" <<'LIST'
# a test list
[dotnet] the C# binding: compiled with mcs, tested under mono
sorvane-test-no-such-package-a   # a comment after a package
[web] the WebAssembly package (make web; web tests under make test):
sorvane-test-no-such-package-b
LIST
chmod 755 "$work"
chmod 644 "$work/list.txt"
chmod 755 "$work/install-deps.sh"
run=(bash "$work/install-deps.sh" "$work/list.txt")
if [[ "$(id -u)" == 0 ]]; then
  run=(setpriv --reuid=65534 --regid=65534 --clear-groups "${run[@]}")
fi
report="$("${run[@]}" 2>&1)" || { echo "install_deps_test: the script failed: $report" >&2; exit 1; }
fail() { echo "install_deps_test: $*" >&2; echo "$report" >&2; exit 1; }
grep -qxF '  dotnet (the C# binding: compiled with mcs, tested under mono): sorvane-test-no-such-package-a' <<<"$report" ||
  fail "the dotnet line is wrong"
grep -qxF '  web (the WebAssembly package (make web; web tests under make test)): sorvane-test-no-such-package-b' <<<"$report" ||
  fail "the web line is wrong"
echo "install_deps_test: the report names every section whole"
