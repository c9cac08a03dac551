#!/usr/bin/env python3
"""Sorvane.vst3 in Ardour 7, headless.

    ardour_test.py VST3_DIR WORK_DIR [--measure-automation]

Ardour sees only VST3_DIR (VST3_PATH, a scan cache written by Ardour's own
VST3 scanner into a private HOME). A session at 48000 Hz holds one stereo
track whose region is a click-and-tone file (a 440 Hz tone on the left, 330
Hz on the right, a click every 0.5 s); the plugin sits on the track with
Ardour's delay compensation. The session is built with ardour7-lua (track,
plugin, parameters), the region is written into the session file (Ardour's
Lua has no import without its editor), and ardour7-export renders the
master bus.

Checks:
- Ardour counts the plugin's latency: the route reports 7680 frames;
- at 0 semitones (the effect off) the export is the input itself, sample
  for sample after the first 25 ms fade-in: delay compensation puts the
  audio on its samples;
- at +7 semitones the tone is at 440 * 2^(7/12) Hz and every click of the
  export lands on its input sample, to within a millisecond.

--measure-automation prints where pitch and level automation take effect
(a figure for the documentation, not a check).

Prints "SKIPPED: ..." when Ardour, sox or numpy is missing.
"""
import os
import re
import shutil
import subprocess
import sys
import wave

try:
    import numpy as np
except ImportError:
    print("SKIPPED: numpy not found (Debian package python3-numpy)")
    sys.exit(0)

RATE = 48000
SECONDS = 4
SUPERCLOCK = 282240000  # Ardour 7's time unit per second
SCANNER = "/usr/lib/ardour7/ardour-vst3-scanner"
PLUGIN = "Sorvane Pitch Shifter (stereo)"
LATENCY = RATE * 16 // 100


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def write_wav(path, samples):
    """Mono 32-bit float WAV (format 3), which Ardour reads as it is."""
    data = samples.astype("<f4").tobytes()
    with open(path, "wb") as f:
        f.write(b"RIFF" + (36 + len(data)).to_bytes(4, "little") + b"WAVE")
        f.write(b"fmt " + (16).to_bytes(4, "little") + (3).to_bytes(2, "little") + (1).to_bytes(2, "little"))
        f.write(RATE.to_bytes(4, "little") + (RATE * 4).to_bytes(4, "little") + (4).to_bytes(2, "little"))
        f.write((32).to_bytes(2, "little") + b"data" + len(data).to_bytes(4, "little") + data)


def read_float_wav(path):
    """The export: 32-bit float WAV, read without soundfile."""
    with open(path, "rb") as f:
        raw = f.read()
    pos = 12
    fmt = None
    while pos + 8 <= len(raw):
        tag = raw[pos:pos + 4]
        size = int.from_bytes(raw[pos + 4:pos + 8], "little")
        body = raw[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            fmt = (int.from_bytes(body[0:2], "little"), int.from_bytes(body[2:4], "little"),
                   int.from_bytes(body[14:16], "little"))
        elif tag == b"data":
            if not fmt or fmt[0] not in (3, 0xFFFE) or fmt[2] != 32:
                fail("%s is not a 32-bit float WAV (%s)" % (path, fmt))
            return np.frombuffer(body, dtype="<f4").reshape(-1, fmt[1])
        pos += 8 + size + (size & 1)
    fail("no data chunk in " + path)


def material():
    n = np.arange(RATE * SECONDS)
    left = 0.3 * np.sin(2 * np.pi * 440.0 * n / RATE)
    right = 0.3 * np.sin(2 * np.pi * 330.0 * n / RATE)
    clicks = np.arange(RATE // 4, RATE * SECONDS - RATE // 4, RATE // 2)
    left[clicks] += 0.6
    right[clicks] += 0.6
    return left.astype(np.float32), right.astype(np.float32), clicks


class Ardour:
    def __init__(self, vst3_dir, work):
        self.work = work
        home = os.path.join(work, "home")
        os.makedirs(home, exist_ok=True)
        self.env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_DATA_HOME=os.path.join(home, ".local"),
                        VST3_PATH=vst3_dir, LV2_PATH=os.path.join(work, "no-lv2"))
        self.env.pop("DISPLAY", None)
        # Ardour's own scanner writes the cache ardour7-lua reads.
        env = dict(self.env, LD_LIBRARY_PATH="/usr/lib/ardour7")
        bundle = os.path.join(vst3_dir, "Sorvane.vst3")
        r = subprocess.run([SCANNER, "-f", bundle], env=env, capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            fail("ardour-vst3-scanner: " + r.stdout + r.stderr)

    def lua(self, script, name):
        path = os.path.join(self.work, name + ".lua")
        with open(path, "w") as f:
            f.write(script)
        r = subprocess.run(["ardour7-lua", path], env=self.env, capture_output=True, text=True, timeout=300,
                           stdin=subprocess.DEVNULL)
        out = r.stdout + r.stderr
        if r.returncode != 0 or "Error:" in out:
            fail("ardour7-lua %s failed:\n%s" % (name, out[-3000:]))
        return out

    def session(self, name, left, right, setup):
        """A session with the plugin on a track playing left/right; `setup`
        is Lua run with `t` (the track) and `p` (the plugin insert)."""
        folder = os.path.join(self.work, name)
        shutil.rmtree(folder, ignore_errors=True)
        out = self.lua("""
local backend = AudioEngine:set_backend("None (Dummy)", "", "")
backend:set_buffer_size(1024)
local s = create_session("%s", "%s", %d)
local t = s:new_audio_track(2, 2, nil, 1, "shift", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true):front()
local proc = ARDOUR.LuaAPI.new_plugin(s, "%s", ARDOUR.PluginType.VST3, "")
assert(not proc:isnil(), "plugin not found")
assert(t:add_processor_by_index(proc, 0, nil, true) == 0, "plugin not added")
local p = proc:to_plugininsert()
%s
-- A VST3 host hands parameter changes to the processor with the next
-- process() call, and the plugin state Ardour saves is the processor's:
-- let the engine run a few cycles first.
ARDOUR.LuaAPI.usleep(300000)
s:save_state("", false, false, false, false, false)
print("route latency " .. t:signal_latency())
close_session()
quit()
""" % (folder, name, RATE, PLUGIN, setup), name)
        m = re.search(r"route latency (\d+)", out)
        if not m:
            fail("no route latency in:\n" + out[-2000:])
        audio = os.path.join(folder, "interchange", name, "audiofiles")
        if not os.path.isdir(audio):
            fail("no folder " + audio)
        write_wav(os.path.join(audio, "in-L.wav"), left)
        write_wav(os.path.join(audio, "in-R.wav"), right)
        self._add_region(os.path.join(folder, name + ".ardour"), len(left))
        return folder, int(m.group(1))

    @staticmethod
    def _add_region(path, frames):
        with open(path) as f:
            xml = f.read()
        length = frames * SUPERCLOCK // RATE
        region = ('<Region name="in" muted="0" opaque="1" locked="0" video-locked="0" automatic="0" '
                  'whole-file="%d" import="0" external="0" sync-marked="0" left-of-split="0" right-of-split="0" '
                  'hidden="0" position-locked="0" valid-transients="0" start="a0" length="a%d@a0" position="a0" '
                  'sync-position="a0" ancestral-start="a0" ancestral-length="a0@a0" stretch="1" shift="1" '
                  'layering-index="0" tags="" reg-group="0" contents="0" envelope-active="0" default-fade-in="0" '
                  'default-fade-out="0" fade-in-active="0" fade-out-active="0" scale-amplitude="1" id="%d" '
                  'type="audio" first-edit="nothing" source-0="9001" source-1="9002" master-source-0="9001" '
                  'master-source-1="9002" channels="2"/>')
        sources = ('  <Sources>\n'
                   '    <Source name="in-L.wav" type="audio" flags="" id="9001" captured-for="" take-id="" '
                   'natural-position="a0" channel="0" origin=""/>\n'
                   '    <Source name="in-R.wav" type="audio" flags="" id="9002" captured-for="" take-id="" '
                   'natural-position="a0" channel="0" origin=""/>\n  </Sources>')
        locations = ('  <Locations>\n    <Location id="9020" name="session" start="a0" end="a%d" '
                     'flags="IsSessionRange" locked="0" timestamp="0" cue="0"/>\n  </Locations>' % length)
        for old, new in (("  <Sources/>", sources), ("  <Regions/>", "  <Regions>\n    %s\n  </Regions>" %
                                                                    (region % (1, length, 9010))),
                         ("  <Locations/>", locations)):
            if old not in xml:
                fail("session file without %s" % old.strip())
            xml = xml.replace(old, new)
        xml, count = re.subn(r'(<Playlist [^>]*name="shift"[^>]*)/>', lambda m: m.group(1) + ">\n      " +
                             (region % (0, length, 9011)) + "\n    </Playlist>", xml)
        if count != 1:
            fail("no playlist for the track in the session file")
        with open(path, "w") as f:
            f.write(xml)

    def export(self, folder, name):
        out = os.path.join(self.work, name + ".wav")
        r = subprocess.run(["ardour7-export", "-b", "float", "-o", out, folder, name], env=self.env,
                           capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
        if r.returncode != 0 or not os.path.exists(out):
            fail("ardour7-export %s:\n%s" % (name, (r.stdout + r.stderr)[-3000:]))
        return read_float_wav(out)


def tone_frequency(x):
    """The strongest frequency, from a zero-padded FFT with parabolic
    interpolation of the peak bin."""
    n = len(x)
    spectrum = np.abs(np.fft.rfft(x * np.hanning(n), 8 * n))
    k = int(np.argmax(spectrum[1:])) + 1
    a, b, c = np.log(spectrum[k - 1:k + 2] + 1e-30)
    return (k + 0.5 * (a - c) / (a - 2 * b + c)) * RATE / (8 * n)


def click_positions(x, clicks):
    """Where each click is in x: the peak of the high-passed signal within
    20 ms of the input click."""
    d = np.diff(x, prepend=x[0])
    found = []
    for c in clicks:
        w = RATE // 50
        lo, hi = max(c - w, 0), min(c + w, len(x))
        found.append(lo + int(np.argmax(np.abs(d[lo:hi]))))
    return np.array(found)


def main():
    if len(sys.argv) < 3:
        print("usage: ardour_test.py VST3_DIR WORK_DIR [--measure-automation]")
        return 2
    for tool, package in (("ardour7-lua", "ardour"), ("ardour7-export", "ardour")):
        if not shutil.which(tool):
            print("SKIPPED: %s not found (Debian package %s)" % (tool, package))
            return 0
    if not os.access(SCANNER, os.X_OK):
        print("SKIPPED: %s not found (Debian package ardour)" % SCANNER)
        return 0
    vst3_dir, work = sys.argv[1], sys.argv[2]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    ardour = Ardour(vst3_dir, work)
    left, right, clicks = material()
    fade = RATE // 40 + 1

    # 0 semitones: the effect is off and the audio comes back exactly.
    folder, latency = ardour.session("zero", left, right, "")
    if latency != LATENCY:
        fail("Ardour counts a route latency of %d frames, expected %d" % (latency, LATENCY))
    out = ardour.export(folder, "zero")
    if out.shape != (len(left), 2):
        fail("export has shape %s, expected (%d, 2)" % (out.shape, len(left)))
    for c, x in enumerate((left, right)):
        diff = np.max(np.abs(out[fade:, c] - x[fade:]))
        if diff > 1e-6:
            at = fade + int(np.argmax(np.abs(out[fade:, c] - x[fade:])))
            fail("at 0 semitones channel %d differs from the input by %g (frame %d)" % (c, diff, at))
    print("0 semitones: the export is the input, on its samples (route latency %d)" % latency)

    # +7 semitones: the pitch, and the clicks on their samples.
    folder, _ = ardour.session("up7", left, right, "assert(ARDOUR.LuaAPI.set_plugin_insert_param(p, 1, 7.0))")
    out = ardour.export(folder, "up7")
    between = slice(clicks[2] + RATE // 20, clicks[3] - RATE // 20)
    for c, f0 in enumerate((440.0, 330.0)):
        want = f0 * 2 ** (7 / 12)
        got = tone_frequency(out[between, c].astype(np.float64))
        if abs(got / want - 1) > 0.005:
            fail("+7 semitones on %g Hz gave %.2f Hz, expected %.2f" % (f0, got, want))
        print("+7 semitones: %g Hz became %.2f Hz (expected %.2f)" % (f0, got, want))
        found = click_positions(out[:, c], clicks[1:])
        worst = int(np.max(np.abs(found - clicks[1:])))
        if worst > RATE // 1000:
            fail("channel %d: a click is %d frames off its input sample" % (c, worst))
        print("channel %d: every click within %d frames of its input sample" % (c, worst))

    if "--measure-automation" in sys.argv:
        measure_automation(ardour, left, right)
    print("Ardour checks passed")
    return 0


def measure_automation(ardour, left, right):
    """Pitch automation from 0 to +7 and level automation from 1 to 0.25 at
    points 0, 256, 512 and 768 frames after 2.0 s: prints how late each is
    heard in the export (for the level: where its ramp starts)."""
    cases = [(name, index, before, after, 2 * RATE + offset)
             for offset in (0, 256, 512, 768)
             for name, index, before, after in (("pitch", 0, 0.0, 7.0), ("level", 1, 1.0, 0.25))]
    for name, index, before, after, at in cases:
        name = "%s_%d" % (name, at)
        folder, _ = ardour.session("auto_" + name, left, right, "")
        # The automation list, in audio time, written into the session.
        path = os.path.join(folder, "auto_%s.ardour" % name)
        with open(path) as f:
            xml = f.read()
        events = "a0 %g\na%d %g\na%d %g\n" % (before, (at - 1) * SUPERCLOCK // RATE, before,
                                               at * SUPERCLOCK // RATE, after)
        xml, count = re.subn(r'<AutomationList automation-id="parameter-%d"([^>]*) time-domain="[A-Za-z]+" '
                             r'state="Off"/>' % (index + 1),
                             lambda m: '<AutomationList automation-id="parameter-%d"%s time-domain="AudioTime" '
                             'state="Play">\n<events>%s</events>\n</AutomationList>' % (index + 1, m.group(1), events),
                             xml)
        if count != 1:
            fail("no automation list for parameter %d in the session file" % (index + 1))
        with open(path, "w") as f:
            f.write(xml)
        out = ardour.export(folder, "auto_" + name)
        x = out[:, 0].astype(np.float64)
        if name.startswith("level"):
            # The first frame after the point whose gain left 1.
            ratio = np.abs(x[at - RATE // 10:]) / np.maximum(np.abs(left[at - RATE // 10:]), 1e-3)
            moved = np.nonzero((np.abs(left[at - RATE // 10:]) > 0.1) & (ratio < 0.999))[0]
            heard = at - RATE // 10 + int(moved[0]) if len(moved) else -1
        else:
            # The first 5 ms window after the point that is closer to the
            # shifted tone than to the original.
            heard = -1
            w = RATE // 200
            for start in range(at - RATE // 10, at + RATE // 2, w // 2):
                seg = x[start:start + 4 * w]
                if tone_frequency(seg) > 440 * 2 ** (3.5 / 12):
                    heard = start + 2 * w
                    break
        print("automation: %s change at frame %d heard at frame %d: %.1f ms later" %
              (name, at, heard, (heard - at) * 1000.0 / RATE))


if __name__ == "__main__":
    sys.exit(main())
