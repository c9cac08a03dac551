#!/usr/bin/env bash
# The NuGet package of `make package`: its entries are the layout NuGet
# expects (the manifest and the OPC parts at the root, the managed assembly
# under lib/<framework>/, each native library under runtimes/<rid>/native/
# with the machine code of that runtime), its manifest names the version of
# include/sorvane.h and the MIT licence, and Mono loads the managed DLL and
# the Linux native library out of the unpacked tree and shifts with them.
#
#   nuget_test.sh SOURCE_DIR PACKAGES_DIR
#
# Exits 77 (skipped) when the package was not made or Mono is missing.
set -euo pipefail
src="$1"
pkgs="$2"
skip=77
version="$(sed -n 's/^#define SORVANE_VERSION_STRING "\(.*\)"$/\1/p' "$src/include/sorvane.h")"
nupkg="$pkgs/Sorvane.$version.nupkg"
[[ -f "$nupkg" ]] || { echo "SKIPPED: $nupkg is missing (make package writes it)"; exit $skip; }
command -v mcs >/dev/null && command -v mono >/dev/null ||
  { echo "SKIPPED: the test needs the Debian packages mono-mcs and mono-runtime"; exit $skip; }

/usr/bin/python3 - "$nupkg" "$version" <<'PY'
import struct, sys, zipfile
import xml.etree.ElementTree as ET

path, version = sys.argv[1], sys.argv[2]
z = zipfile.ZipFile(path)
names = sorted(z.namelist())
expected = sorted([
    "[Content_Types].xml", "_rels/.rels", "Sorvane.nuspec", "LICENSE",
    "lib/net45/Sorvane.Net.dll", "lib/net45/Sorvane.Net.xml",
    "runtimes/win-x64/native/Sorvane.dll", "runtimes/win-x86/native/Sorvane.dll",
    "runtimes/linux-x64/native/libSorvane.so",
])
assert names == expected, "entries: %s" % names

ns = {"n": "http://schemas.microsoft.com/packaging/2013/05/nuspec.xsd"}
meta = ET.fromstring(z.read("Sorvane.nuspec")).find("n:metadata", ns)
assert meta.find("n:id", ns).text == "Sorvane"
assert meta.find("n:version", ns).text == version, meta.find("n:version", ns).text
licence = meta.find("n:license", ns)
assert licence.get("type") == "expression" and licence.text == "MIT", ET.tostring(licence)
assert z.read("LICENSE").startswith(b"MIT License")

rels = ET.fromstring(z.read("_rels/.rels"))
assert [r.get("Target") for r in rels] == ["/Sorvane.nuspec"], ET.tostring(rels)
types = ET.fromstring(z.read("[Content_Types].xml"))
defaults = {t.get("Extension") for t in types if t.tag.endswith("Default")}
overrides = {t.get("PartName") for t in types if t.tag.endswith("Override")}
for name in names:
    ext = name.rsplit(".", 1)[1] if "." in name.rsplit("/", 1)[-1] else None
    if name != "[Content_Types].xml":
        assert ext in defaults or "/" + name in overrides, "no content type for " + name

def pe_machine(data):
    offset = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[offset:offset + 4] == b"PE\0\0"
    return struct.unpack_from("<H", data, offset + 4)[0]

assert pe_machine(z.read("runtimes/win-x64/native/Sorvane.dll")) == 0x8664, "win-x64 is not x86-64"
assert pe_machine(z.read("runtimes/win-x86/native/Sorvane.dll")) == 0x14C, "win-x86 is not i386"
elf = z.read("runtimes/linux-x64/native/libSorvane.so")
assert elf[:4] == b"\x7fELF" and struct.unpack_from("<H", elf, 18)[0] == 62, "linux-x64 is not an x86-64 ELF"
print("nupkg: %d entries, version %s, licence MIT" % (len(names), version))
PY

work="$(mktemp -d "${TMPDIR:-/tmp}/sorvane-nuget.XXXXXX")"
trap 'rm -rf "$work"' EXIT
unzip -q "$nupkg" -d "$work/pkg"
cat >"$work/Check.cs" <<'CS'
using System;
class Check
{
    static int Main(string[] args)
    {
        var assembly = typeof(Sorvane.Shifter).Assembly;
        Console.WriteLine("{0} from {1}", assembly.GetName().Version, assembly.Location);
        if (assembly.GetName().Version.ToString() != args[0] + ".0") return 1;
        const int rate = 44100;
        var tone = new float[rate];
        for (int i = 0; i < rate; ++i) tone[i] = (float)(0.5 * Math.Sin(2 * Math.PI * 440 * i / rate));
        float[] up = Sorvane.Shifter.PitchShift(tone, 1, rate, 12.0);
        int crossings = 0;
        for (int i = rate / 4 + 1; i < 3 * rate / 4; ++i)
            if (up[i - 1] < 0 && up[i] >= 0) ++crossings;
        // 880 Hz over half a second: 440 upward zero crossings, give or take one.
        Console.WriteLine("440 Hz +12 semitones: {0} crossings in 0.5 s", crossings);
        return up.Length == rate && Math.Abs(crossings - 440) <= 1 ? 0 : 1;
    }
}
CS
lib="$work/pkg/lib/net45"
mcs -nologo "-r:$lib/Sorvane.Net.dll" "-out:$lib/Check.exe" "$work/Check.cs"
# Only the unpacked tree: no library of the build or the system is on the path.
(cd "$work" && env -u SORVANE_LIBRARY LD_LIBRARY_PATH="$work/pkg/runtimes/linux-x64/native" \
  mono "$lib/Check.exe" "$version")
