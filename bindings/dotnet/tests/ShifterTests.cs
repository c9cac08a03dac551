// Tests of the C# binding against the native library just built.
//
//   mono SorvaneTests.exe                 every case; ends with "N passed, N failed"
//   mono SorvaneTests.exe --load-failure  the library is absent from the loader path
//
// Environment: SORVANE_LIBRARY is the built library file (the loaded copy is
// checked against it), SORVANE_REFERENCE_RENDER the C program that renders
// the same calls through the C interface and SORVANE_HEADER the public
// header, whose limits the binding's constants must equal.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using System.Threading;
using Sorvane;

internal static class SorvaneTests
{
    private const int SkipCode = 77;

    private sealed class Case
    {
        public readonly string Name;
        public readonly Action Run;

        public Case(string name, Action run)
        {
            Name = name;
            Run = run;
        }
    }

    private sealed class Failure : Exception
    {
        public Failure(string message) : base(message)
        {
        }
    }

    private static int Main(string[] args)
    {
        if (args.Length == 1 && args[0] == "--load-failure")
        {
            return LoadFailure();
        }
        if (args.Length == 1 && args[0] == "--out-of-memory")
        {
            return OutOfMemory();
        }
        var cases = new List<Case>();
        cases.Add(new Case("the loaded library is SORVANE_LIBRARY", LoadedLibraryIsTheBuiltOne));
        cases.Add(new Case("the limits equal those of the public header", LimitsEqualTheHeaders));
        cases.Add(new Case("the result codes equal those of the public header", ResultCodesEqualTheHeaders));
        AddCreationCases(cases);
        AddArgumentErrorCases(cases);
        AddBypassCases(cases);
        AddReferenceCases(cases);
        cases.Add(new Case("frequency measurement finds a known tone", MeasurementFindsKnownTone));
        AddToneCases(cases);
        AddPitchShiftCases(cases);
        AddDisposeCases(cases);
        cases.Add(new Case("Process allocates nothing on the managed heap", ProcessAllocatesNothing));
        cases.Add(new Case("undisposed shifters are freed by the finalizer", UndisposedShiftersAreFreed));
        cases.Add(new Case("undisposed shifters put pressure on the collector", UndisposedShiftersPressTheCollector));
        cases.Add(new Case("two shifters on two threads match a sequential run", TwoThreadsMatchSequential));

        return RunCases(cases);
    }

    private static int RunCases(List<Case> cases)
    {
        int passed = 0;
        int failed = 0;
        foreach (Case c in cases)
        {
            try
            {
                c.Run();
                passed++;
                Console.WriteLine("ok    " + c.Name);
            }
            catch (Exception e)
            {
                failed++;
                string detail = e is Failure ? e.Message : e.GetType().Name + ": " + e.Message;
                Console.WriteLine("FAIL  " + c.Name + ": " + detail);
            }
        }
        Console.WriteLine(passed + " passed, " + failed + " failed");
        return failed == 0 && passed > 0 ? 0 : 1;
    }

    // ---- checks --------------------------------------------------------------

    private static void Check(bool condition, string message)
    {
        if (!condition)
        {
            throw new Failure(message);
        }
    }

    /// <summary>Runs action and requires an exception of exactly type T naming paramName.</summary>
    private static void Throws<T>(Action action, string paramName) where T : Exception
    {
        try
        {
            action();
        }
        catch (Exception e)
        {
            Check(e.GetType() == typeof(T), "threw " + e.GetType().Name + " (" + e.Message + "), expected " + typeof(T).Name);
            var argument = e as ArgumentException;
            if (paramName != null)
            {
                Check(argument != null && argument.ParamName == paramName,
                    "the exception names parameter '" + (argument == null ? null : argument.ParamName) +
                    "', expected '" + paramName + "'");
            }
            return;
        }
        throw new Failure("no exception, expected " + typeof(T).Name);
    }

    private static unsafe int Bits(float value)
    {
        return *(int*)&value;
    }

    private static void SameBits(float[] expected, int expectedStart, float[] actual, int actualStart, int count,
                                 string what)
    {
        for (int i = 0; i < count; i++)
        {
            if (Bits(expected[expectedStart + i]) != Bits(actual[actualStart + i]))
            {
                throw new Failure(what + ": sample " + i + " is " + actual[actualStart + i].ToString("R") +
                                  ", expected " + expected[expectedStart + i].ToString("R"));
            }
        }
    }

    // ---- signals -------------------------------------------------------------

    /// <summary>The generator of reference_render.c: exact floats in -0.5 .. 0.5.</summary>
    private static float NextSample(ref uint state)
    {
        state = unchecked(state * 1664525u + 1013904223u);
        return (float)((int)(state >> 8) - 8388608) / 16777216f;
    }

    private static float[] Noise(int samples, uint seed)
    {
        var result = new float[samples];
        for (int i = 0; i < samples; i++)
        {
            result[i] = NextSample(ref seed);
        }
        return result;
    }

    /// <summary>A sine on one channel of an interleaved buffer (the other stays silent).</summary>
    private static float[] Sine(int frames, int channels, int channel, double frequency, int rate, double amplitude)
    {
        var result = new float[frames * channels];
        for (int i = 0; i < frames; i++)
        {
            result[i * channels + channel] = (float)(amplitude * Math.Sin(2.0 * Math.PI * frequency * i / rate));
        }
        return result;
    }

    /// <summary>Magnitude of the Hann-windowed spectrum of one channel at one frequency.</summary>
    private static double Magnitude(float[] x, int channels, int channel, int start, int length, double frequency,
                                    int rate)
    {
        double re = 0.0;
        double im = 0.0;
        double step = 2.0 * Math.PI * frequency / rate;
        for (int n = 0; n < length; n++)
        {
            double w = 0.5 - 0.5 * Math.Cos(2.0 * Math.PI * n / (length - 1));
            double v = w * x[(start + n) * channels + channel];
            re += v * Math.Cos(step * n);
            im -= v * Math.Sin(step * n);
        }
        return Math.Sqrt(re * re + im * im);
    }

    /// <summary>
    /// Frequency of the strongest partial between low and high Hz: a scan in
    /// quarter-bin steps, then a golden-section search on the spectrum's peak.
    /// </summary>
    private static double Frequency(float[] x, int channels, int channel, int start, int length, int rate, double low,
                                    double high)
    {
        double step = rate / (4.0 * length);
        double best = low;
        double bestMagnitude = -1.0;
        for (double f = low; f <= high; f += step)
        {
            double m = Magnitude(x, channels, channel, start, length, f, rate);
            if (m > bestMagnitude)
            {
                bestMagnitude = m;
                best = f;
            }
        }
        double a = best - step;
        double b = best + step;
        double ratio = (Math.Sqrt(5.0) - 1.0) / 2.0;
        while (b - a > 1e-5)
        {
            double c = b - ratio * (b - a);
            double d = a + ratio * (b - a);
            if (Magnitude(x, channels, channel, start, length, c, rate) > Magnitude(x, channels, channel, start, length, d, rate))
            {
                b = d;
            }
            else
            {
                a = c;
            }
        }
        return 0.5 * (a + b);
    }

    private static double Rms(float[] x, int channels, int channel, int start, int length)
    {
        double sum = 0.0;
        for (int n = 0; n < length; n++)
        {
            double v = x[(start + n) * channels + channel];
            sum += v * v;
        }
        return Math.Sqrt(sum / length);
    }

    private static double Cents(double measured, double expected)
    {
        return 1200.0 * Math.Log(measured / expected, 2.0);
    }

    // ---- loading -------------------------------------------------------------

    private static void LoadedLibraryIsTheBuiltOne()
    {
        string expected = Environment.GetEnvironmentVariable("SORVANE_LIBRARY");
        Check(!string.IsNullOrEmpty(expected), "SORVANE_LIBRARY is not set");
        expected = Path.GetFullPath(expected);
        using (new Shifter(48000, 1))
        {
            var mapped = new List<string>();
            foreach (string line in File.ReadAllLines("/proc/self/maps"))
            {
                int slash = line.IndexOf('/');
                if (slash >= 0 && line.Contains("libsorvane") && !mapped.Contains(line.Substring(slash)))
                {
                    mapped.Add(line.Substring(slash));
                }
            }
            Check(mapped.Count == 1 && mapped[0] == expected,
                "mapped: [" + string.Join(", ", mapped.ToArray()) + "], expected " + expected);
        }
    }

    /// <summary>Run with the library off the loader path: the error says what was looked for.</summary>
    private static int LoadFailure()
    {
        try
        {
            using (new Shifter(48000, 1))
            {
            }
            Console.WriteLine("SKIPPED: a Sorvane library is installed on the loader path, so loading cannot fail here");
            return SkipCode;
        }
        catch (DllNotFoundException e)
        {
            bool named = e.Message.Contains("libsorvane.so.1") && e.Message.Contains("Sorvane.dll") &&
                         e.Message.Contains("Sorvane.Net.dll.config") && e.InnerException is DllNotFoundException;
            Console.WriteLine(e.Message);
            Console.WriteLine(named ? "ok    the load failure names what was looked for"
                                    : "FAIL  the load failure does not name what was looked for");
            Console.WriteLine(named ? "1 passed, 0 failed" : "0 passed, 1 failed");
            return named ? 0 : 1;
        }
    }

    [DllImport("libsorvane_dotnet_failing_new.so", CallingConvention = CallingConvention.Cdecl)]
    private static extern void sorvane_test_fail_allocations(int on);

    /// <summary>
    /// Run with tests/failing_new.cpp preloaded: while every allocation fails,
    /// a valid shifter cannot be made and the constructor says so with
    /// OutOfMemoryException; afterwards creation works again.
    /// </summary>
    private static int OutOfMemory()
    {
        var cases = new List<Case>();
        cases.Add(new Case("pc_create returning NULL throws OutOfMemoryException", () =>
        {
            using (new Shifter(16000, 2))
            {
            }
            sorvane_test_fail_allocations(1);
            try
            {
                Throws<OutOfMemoryException>(() => new Shifter(16000, 2), null);
            }
            finally
            {
                sorvane_test_fail_allocations(0);
            }
            using (var s = new Shifter(16000, 2))
            {
                s.Process(new float[64], 0, new float[64], 0, 32, 3.0);
            }
        }));
        return RunCases(cases);
    }

    // ---- creation ------------------------------------------------------------

    // The "#define NAME VALUE" lines of the public header (SORVANE_HEADER)
    // whose NAME 'wanted' accepts, as NAME -> VALUE.
    private static Dictionary<string, string> HeaderDefines(Func<string, bool> wanted)
    {
        string header = Environment.GetEnvironmentVariable("SORVANE_HEADER");
        Check(!string.IsNullOrEmpty(header) && File.Exists(header), "SORVANE_HEADER is not a file");
        var defines = new Dictionary<string, string>();
        foreach (string line in File.ReadAllLines(header))
        {
            string[] words = line.Split(new[] { ' ', '\t' }, StringSplitOptions.RemoveEmptyEntries);
            if (words.Length == 3 && words[0] == "#define" && wanted(words[1]))
                defines[words[1]] = words[2];
        }
        return defines;
    }

    private static void LimitsEqualTheHeaders()
    {
        var limits = new Dictionary<string, double>();
        foreach (KeyValuePair<string, string> define in HeaderDefines(name =>
                     name.StartsWith("SORVANE_MIN_", StringComparison.Ordinal) ||
                     name.StartsWith("SORVANE_MAX_", StringComparison.Ordinal)))
        {
            limits[define.Key] = double.Parse(define.Value, System.Globalization.CultureInfo.InvariantCulture);
        }
        var copies = new Dictionary<string, double>
        {
            { "SORVANE_MIN_SAMPLE_RATE", Shifter.MinSampleRate },
            { "SORVANE_MAX_SAMPLE_RATE", Shifter.MaxSampleRate },
            { "SORVANE_MIN_CHANNELS", Shifter.MinChannels },
            { "SORVANE_MAX_CHANNELS", Shifter.MaxChannels },
            { "SORVANE_MAX_SEMITONES", Shifter.MaxSemitones },
        };
        Check(limits.Count == copies.Count, "the header defines " + limits.Count + " limits, the binding copies " + copies.Count);
        foreach (KeyValuePair<string, double> copy in copies)
        {
            Check(limits.ContainsKey(copy.Key), "the header does not define " + copy.Key);
            Check(limits[copy.Key] == copy.Value, copy.Key + " is " + limits[copy.Key] + " in the header, " + copy.Value + " in the binding");
        }
    }

    // The binding's copies are internal (it turns every code into an
    // exception), so they are read through reflection.
    private static void ResultCodesEqualTheHeaders()
    {
        var codes = new Dictionary<string, int>();
        foreach (KeyValuePair<string, string> define in HeaderDefines(name =>
                     name == "SORVANE_OK" || name.StartsWith("SORVANE_ERROR_", StringComparison.Ordinal)))
        {
            codes[define.Key] = int.Parse(define.Value.Trim('(', ')'), System.Globalization.CultureInfo.InvariantCulture);
        }
        var copies = new Dictionary<string, string>
        {
            { "SORVANE_OK", "Ok" },
            { "SORVANE_ERROR_ARGUMENT", "ErrorArgument" },
            { "SORVANE_ERROR_ENGINE", "ErrorEngine" },
        };
        Check(codes.Count == copies.Count, "the header defines " + codes.Count + " result codes, the binding copies " + copies.Count);
        Type native = typeof(Shifter).Assembly.GetType("Sorvane.NativeMethods", true);
        foreach (KeyValuePair<string, string> copy in copies)
        {
            Check(codes.ContainsKey(copy.Key), "the header does not define " + copy.Key);
            System.Reflection.FieldInfo field = native.GetField(copy.Value,
                System.Reflection.BindingFlags.NonPublic | System.Reflection.BindingFlags.Static);
            Check(field != null && field.IsLiteral, "NativeMethods has no constant " + copy.Value);
            int value = (int)field.GetRawConstantValue();
            Check(codes[copy.Key] == value, copy.Key + " is " + codes[copy.Key] + " in the header, " + value + " in the binding");
        }
    }

    private static void AddCreationCases(List<Case> cases)
    {
        // Latencies are floor(0.16 * rate).
        int[,] accepted = { { 8000, 1, 1280 }, { 11025, 2, 1764 }, { 16000, 1, 2560 }, { 44100, 2, 7056 },
                            { 48000, 1, 7680 }, { 96000, 2, 15360 }, { 192000, 1, 30720 }, { 192000, 2, 30720 } };
        for (int i = 0; i < accepted.GetLength(0); i++)
        {
            int rate = accepted[i, 0];
            int channels = accepted[i, 1];
            int latency = accepted[i, 2];
            cases.Add(new Case("create " + rate + " Hz x" + channels + ": latency " + latency, () =>
            {
                using (var s = new Shifter(rate, channels))
                {
                    Check(s.Latency == latency, "latency " + s.Latency);
                    Check(s.SampleRate == rate && s.Channels == channels, "properties " + s.SampleRate + ", " + s.Channels);
                }
            }));
        }
        int[,] refused = { { 7999, 1 }, { 192001, 2 }, { 0, 1 }, { -48000, 1 }, { int.MinValue, 1 }, { int.MaxValue, 2 },
                           { 48000, 0 }, { 48000, 3 }, { 48000, -1 }, { 48000, int.MaxValue } };
        for (int i = 0; i < refused.GetLength(0); i++)
        {
            int rate = refused[i, 0];
            int channels = refused[i, 1];
            string param = rate >= 8000 && rate <= 192000 ? "channels" : "sampleRate";
            cases.Add(new Case("create " + rate + " Hz x" + channels + " is refused (" + param + ")",
                () => Throws<ArgumentOutOfRangeException>(() => new Shifter(rate, channels), param)));
        }
    }

    // ---- argument errors -----------------------------------------------------

    private delegate void BadCall(Shifter s, float[] input, float[] output, int frames);

    private static unsafe void PointerCall(Shifter s, float[] buffer, int inputAt, int outputAt, int frames,
                                           double semitones, float level, bool nullInput, bool nullOutput)
    {
        fixed (float* p = buffer)
        {
            s.Process(nullInput ? null : p + inputAt, nullOutput ? null : p + outputAt, frames, semitones, false, level);
        }
    }

    private static void AddArgumentErrorCases(List<Case> cases)
    {
        var table = new List<Tuple<string, Type, string, BadCall>>();
        Action<string, Type, string, BadCall> add = (n, t, p, c) => table.Add(Tuple.Create(n, t, p, c));
        Type nullArg = typeof(ArgumentNullException);
        Type range = typeof(ArgumentOutOfRangeException);
        Type arg = typeof(ArgumentException);
        add("null input", nullArg, "input", (s, i, o, f) => s.Process(null, 0, o, 0, f, 3.0));
        add("null output", nullArg, "output", (s, i, o, f) => s.Process(i, 0, null, 0, f, 3.0));
        add("negative frames", range, "frames", (s, i, o, f) => s.Process(i, 0, o, 0, -1, 3.0));
        add("int.MinValue frames", range, "frames", (s, i, o, f) => s.Process(i, 0, o, 0, int.MinValue, 3.0));
        add("negative input offset", range, "inputOffset", (s, i, o, f) => s.Process(i, -1, o, 0, f, 3.0));
        add("input offset past the end", range, "inputOffset", (s, i, o, f) => s.Process(i, i.Length + 1, o, 0, 0, 3.0));
        add("negative output offset", range, "outputOffset", (s, i, o, f) => s.Process(i, 0, o, -1, f, 3.0));
        add("output offset past the end", range, "outputOffset", (s, i, o, f) => s.Process(i, 0, o, o.Length + 1, 0, 3.0));
        add("input one sample short", arg, "input", (s, i, o, f) => s.Process(i, 1, o, 0, f, 3.0));
        add("output one sample short", arg, "output", (s, i, o, f) => s.Process(i, 0, o, 1, f, 3.0));
        add("frames beyond the arrays", arg, "input", (s, i, o, f) => s.Process(i, 0, o, 0, f + 1, 3.0));
        add("frames * channels overflowing int", arg, "input", (s, i, o, f) => s.Process(i, 0, o, 0, int.MaxValue, 3.0));
        add("overlapping ranges of one array", arg, "outputOffset", (s, i, o, f) => s.Process(o, 0, o, s.Channels, f / 2, 3.0));
        add("NaN semitones", range, "semitones", (s, i, o, f) => s.Process(i, 0, o, 0, f, double.NaN));
        add("+infinite semitones", range, "semitones", (s, i, o, f) => s.Process(i, 0, o, 0, f, double.PositiveInfinity));
        add("-infinite semitones", range, "semitones", (s, i, o, f) => s.Process(i, 0, o, 0, f, double.NegativeInfinity));
        add("NaN level", range, "level", (s, i, o, f) => s.Process(i, 0, o, 0, f, 3.0, false, float.NaN));
        add("+infinite level", range, "level", (s, i, o, f) => s.Process(i, 0, o, 0, f, 3.0, false, float.PositiveInfinity));
        add("-infinite level", range, "level", (s, i, o, f) => s.Process(i, 0, o, 0, f, 3.0, false, float.NegativeInfinity));
        add("pointer: null input", nullArg, "input", (s, i, o, f) => PointerCall(s, o, 0, 0, f, 3.0, 1f, true, false));
        add("pointer: null output", nullArg, "output", (s, i, o, f) => PointerCall(s, o, 0, 0, f, 3.0, 1f, false, true));
        add("pointer: negative frames", range, "frames", (s, i, o, f) => PointerCall(s, o, 0, 0, -5, 3.0, 1f, false, false));
        add("pointer: output overlapping input", arg, "output",
            (s, i, o, f) => PointerCall(s, o, s.Channels, 0, f / 2, 3.0, 1f, false, false));
        add("pointer: input overlapping output", arg, "output",
            (s, i, o, f) => PointerCall(s, o, 0, s.Channels, f / 2, 3.0, 1f, false, false));
        add("pointer: NaN semitones", range, "semitones", (s, i, o, f) => PointerCall(s, o, 0, 0, f, double.NaN, 1f, false, false));
        add("pointer: infinite level", range, "level",
            (s, i, o, f) => PointerCall(s, o, 0, 0, f, 3.0, float.PositiveInfinity, false, false));

        foreach (var row in table)
        {
            var entry = row;
            cases.Add(new Case("refused before the library: " + entry.Item1,
                () => RefusedCallLeavesShifterUnchanged(entry.Item2, entry.Item3, entry.Item4)));
        }
    }

    /// <summary>
    /// A shifter and its twin get the same stream; between two blocks only the
    /// first receives the bad call. It must throw, write nothing, and leave the
    /// next block's output equal to the twin's, bit for bit.
    /// </summary>
    private static void RefusedCallLeavesShifterUnchanged(Type expected, string param, BadCall bad)
    {
        const int rate = 16000;
        const int channels = 2;
        const int frames = 3000;
        using (var s = new Shifter(rate, channels))
        using (var twin = new Shifter(rate, channels))
        {
            float[] first = Noise(frames * channels, 11);
            var outS = new float[first.Length];
            var outTwin = new float[first.Length];
            s.Process(first, 0, outS, 0, frames, 3.0);
            twin.Process(first, 0, outTwin, 0, frames, 3.0);

            float[] input = Noise(frames * channels, 12);
            float[] untouched = (float[])input.Clone();
            var output = new float[input.Length];
            for (int i = 0; i < output.Length; i++)
            {
                output[i] = 7f; // the library never writes a value outside -1 .. 1
            }
            MethodThrows(expected, param, () => bad(s, input, output, frames));
            SameBits(untouched, 0, input, 0, input.Length, "the input after the refused call");
            for (int i = 0; i < output.Length; i++)
            {
                Check(output[i] == 7f, "the refused call wrote output sample " + i);
            }

            // Well past the latency, so the comparison covers processed sound.
            float[] next = Noise((rate / 2) * channels, 13);
            var a = new float[next.Length];
            var b = new float[next.Length];
            s.Process(next, 0, a, 0, rate / 2, 3.0);
            twin.Process(next, 0, b, 0, rate / 2, 3.0);
            SameBits(b, 0, a, 0, a.Length, "the next block against the twin's");
            Check(Rms(a, channels, 0, rate / 2 - 2000, 2000) > 0.01, "the next block is silent");
        }
    }

    private static void MethodThrows(Type expected, string param, Action call)
    {
        if (expected == typeof(ArgumentNullException))
        {
            Throws<ArgumentNullException>(call, param);
        }
        else if (expected == typeof(ArgumentOutOfRangeException))
        {
            Throws<ArgumentOutOfRangeException>(call, param);
        }
        else
        {
            Throws<ArgumentException>(call, param);
        }
    }

    // ---- bypass and the C library ---------------------------------------------

    private static void AddBypassCases(List<Case> cases)
    {
        int[,] configs = { { 8000, 1 }, { 44100, 2 }, { 192000, 2 } };
        for (int k = 0; k < configs.GetLength(0); k++)
        {
            int rate = configs[k, 0];
            int channels = configs[k, 1];
            cases.Add(new Case("bypass at " + rate + " Hz x" + channels + " is the input delayed by the latency, bit for bit",
                () =>
                {
                    using (var s = new Shifter(rate, channels))
                    {
                        int frames = s.Latency + rate / 4;
                        int delay = s.Latency * channels;
                        float[] input = Noise(frames * channels, 5);
                        var output = new float[input.Length];
                        // In blocks of awkward lengths, to cross the library's chunks.
                        int done = 0;
                        int block = 1;
                        while (done < frames)
                        {
                            int n = Math.Min(block, frames - done);
                            s.Process(input, done * channels, output, done * channels, n, 5.0, true);
                            done += n;
                            block = block * 3 + 1;
                        }
                        for (int i = 0; i < delay; i++)
                        {
                            Check(Bits(output[i]) == 0, "sample " + i + " before the latency is " + output[i]);
                        }
                        SameBits(input, 0, output, delay, input.Length - delay, "the delayed input");
                    }
                }));
        }
    }

    private struct Call
    {
        public int Frames;
        public double Semitones;
        public bool Bypass;
        public float Level;

        public Call(int frames, double semitones, bool bypass, float level)
        {
            Frames = frames;
            Semitones = semitones;
            Bypass = bypass;
            Level = level;
        }
    }

    private static void AddReferenceCases(List<Case> cases)
    {
        // Bypass, pitch changes, clamped semitones and levels, zero and odd
        // lengths, and switching the effect back on.
        Call[] script =
        {
            new Call(4096, 0.0, true, 1f), new Call(1, 0.0, true, 1f), new Call(0, 7.0, false, 1f),
            new Call(5000, 7.0, false, 1f), new Call(3000, 7.0, false, 0.5f), new Call(2047, -5.5, false, 1f),
            new Call(6000, 12.0, false, 3f), new Call(4000, 100.0, false, 1f), new Call(3000, 0.0, true, 1f),
            new Call(9000, 3.0, false, 1f), new Call(5000, -12.0, false, 0.25f), new Call(700, 1e-6, false, 1f),
            new Call(8000, 4.0, false, -2f), new Call(12000, -0.5, false, 1f),
        };
        int[,] configs = { { 44100, 2 }, { 16000, 1 } };
        for (int k = 0; k < configs.GetLength(0); k++)
        {
            int rate = configs[k, 0];
            int channels = configs[k, 1];
            cases.Add(new Case("same output as the C library at " + rate + " Hz x" + channels +
                               " (arrays, offsets, in place, pointers)",
                () => SameAsReference(rate, channels, script)));
        }
    }

    private static unsafe void SameAsReference(int rate, int channels, Call[] script)
    {
        const uint seed = 20261224;
        string render = Environment.GetEnvironmentVariable("SORVANE_REFERENCE_RENDER");
        Check(!string.IsNullOrEmpty(render) && File.Exists(render), "SORVANE_REFERENCE_RENDER is not a file");
        string file = Path.GetTempFileName();
        try
        {
            var args = new List<string> { file, rate.ToString(), channels.ToString(), seed.ToString() };
            foreach (Call c in script)
            {
                args.Add(c.Frames + ":" + c.Semitones.ToString("R", System.Globalization.CultureInfo.InvariantCulture) +
                         ":" + (c.Bypass ? 1 : 0) + ":" +
                         c.Level.ToString("R", System.Globalization.CultureInfo.InvariantCulture));
            }
            var start = new ProcessStartInfo(render, string.Join(" ", args.ToArray()));
            start.UseShellExecute = false;
            using (Process p = Process.Start(start))
            {
                p.WaitForExit();
                Check(p.ExitCode == 0, "reference_render exited with " + p.ExitCode);
            }
            byte[] bytes = File.ReadAllBytes(file);
            var expected = new float[bytes.Length / 4];
            Buffer.BlockCopy(bytes, 0, expected, 0, bytes.Length);

            uint state = seed;
            int at = 0;
            int path = 0;
            using (var s = new Shifter(rate, channels))
            {
                foreach (Call c in script)
                {
                    int n = c.Frames * channels;
                    var input = new float[n];
                    for (int i = 0; i < n; i++)
                    {
                        input[i] = NextSample(ref state);
                    }
                    float[] got;
                    switch (path++ % 4)
                    {
                        case 0:
                            got = new float[n];
                            s.Process(input, 0, got, 0, c.Frames, c.Semitones, c.Bypass, c.Level);
                            break;
                        case 1:
                        {
                            // Offsets: only the addressed range is read and written.
                            const int before = 6;
                            var src = new float[n + 2 * before];
                            var dst = new float[n + 4 * before];
                            Array.Copy(input, 0, src, before, n);
                            for (int i = 0; i < dst.Length; i++)
                            {
                                dst[i] = 9f;
                            }
                            s.Process(src, before, dst, 2 * before, c.Frames, c.Semitones, c.Bypass, c.Level);
                            for (int i = 0; i < 2 * before; i++)
                            {
                                Check(dst[i] == 9f && dst[dst.Length - 1 - i] == 9f, "a sample outside the range was written");
                            }
                            got = new float[n];
                            Array.Copy(dst, 2 * before, got, 0, n);
                            break;
                        }
                        case 2:
                            got = input;
                            s.Process(got, 0, got, 0, c.Frames, c.Semitones, c.Bypass, c.Level);
                            break;
                        default:
                            got = new float[n];
                            fixed (float* pin = input)
                            fixed (float* pout = got)
                            {
                                float spare;
                                s.Process(n == 0 ? &spare : pin, n == 0 ? &spare : pout, c.Frames, c.Semitones,
                                    c.Bypass, c.Level);
                            }
                            break;
                    }
                    Check(at + n <= expected.Length, "the reference output is shorter than the script");
                    SameBits(expected, at, got, 0, n, "call " + (path - 1));
                    at += n;
                }
            }
            Check(at == expected.Length, "the reference output is longer than the script");
        }
        finally
        {
            File.Delete(file);
        }
    }

    // ---- tones ---------------------------------------------------------------

    private static void MeasurementFindsKnownTone()
    {
        // The method the tone cases use, on tones whose frequency and level are known.
        foreach (int rate in new[] { 44100, 48000 })
        {
            foreach (double f in new[] { 300.0 * Math.Pow(2.0, 7.0 / 12.0), 440.0 * Math.Pow(2.0, 7.0 / 12.0) })
            {
                float[] x = Sine(rate, 2, 1, f, rate, 0.5);
                double measured = Frequency(x, 2, 1, 4000, 16384, rate, f * 0.8, f * 1.25);
                Check(Math.Abs(Cents(measured, f)) < 0.01, "measured " + measured + " Hz for " + f + " Hz");
                double level = Rms(x, 2, 1, 4000, 16384) / (0.5 / Math.Sqrt(2.0));
                Check(Math.Abs(20.0 * Math.Log10(level)) < 0.01, "level " + level);
                Check(Rms(x, 2, 0, 4000, 16384) == 0.0, "the other channel is not silent");
            }
        }
    }

    private static void AddToneCases(List<Case> cases)
    {
        // rate, channels, channel of the tone, frequency, semitones
        object[][] table =
        {
            new object[] { 48000, 1, 0, 440.0, 7.0 },
            new object[] { 44100, 1, 0, 300.0, -5.0 },
            new object[] { 44100, 2, 0, 300.0, 7.0 },
            new object[] { 44100, 2, 1, 523.25, 7.0 },
        };
        foreach (object[] row in table)
        {
            int rate = (int)row[0];
            int channels = (int)row[1];
            int channel = (int)row[2];
            double frequency = (double)row[3];
            double semitones = (double)row[4];
            string name = channels == 1
                ? string.Format("{0:+0;-0} semitones on a {1} Hz sine at {2} Hz: frequency and level", semitones, frequency, rate)
                : string.Format("stereo channels kept apart: {0:+0;-0} semitones on the {1} channel only", semitones,
                    channel == 0 ? "left" : "right");
            cases.Add(new Case(name, () => ShiftedTone(rate, channels, channel, frequency, semitones)));
        }
    }

    private static void ShiftedTone(int rate, int channels, int channel, double frequency, double semitones)
    {
        using (var s = new Shifter(rate, channels))
        {
            int frames = s.Latency + rate;
            float[] input = Sine(frames, channels, channel, frequency, rate, 0.5);
            var output = new float[input.Length];
            // Blocks of 512 frames, as an audio callback would see them.
            for (int done = 0; done < frames; done += 512)
            {
                int n = Math.Min(512, frames - done);
                s.Process(input, done * channels, output, done * channels, n, semitones);
            }
            const int length = 16384;
            int start = frames - length;
            double expected = frequency * Math.Pow(2.0, semitones / 12.0);
            double measured = Frequency(output, channels, channel, start, length, rate, expected * 0.8, expected * 1.25);
            // A wrong ratio is tens of cents off; the engine's own error on
            // a steady tone is up to about 1.3 cents.
            Check(Math.Abs(Cents(measured, expected)) < 2.0,
                "measured " + measured.ToString("F3") + " Hz, expected " + expected.ToString("F3") + " Hz");
            double levelDb = 20.0 * Math.Log10(Rms(output, channels, channel, start, length) / (0.5 / Math.Sqrt(2.0)));
            Check(Math.Abs(levelDb) < 0.5, "level " + levelDb.ToString("F3") + " dB");
            if (channels == 2)
            {
                double other = Rms(output, channels, 1 - channel, 0, frames);
                Check(other == 0.0, "the silent channel carries RMS " + other);
            }
        }
    }

    // ---- PitchShift ------------------------------------------------------------

    private static void AddPitchShiftCases(List<Case> cases)
    {
        // channels, frames, semitones, click frame, tolerance in frames (-1: exact)
        int[][] clicks =
        {
            new[] { 1, 20000, 0, 12345, -1 },
            new[] { 2, 20000, 0, 19990, -1 },
            new[] { 1, 24000, 5, 12000, 48 },
            new[] { 2, 24000, -4, 15000, 48 },
        };
        foreach (int[] row in clicks)
        {
            int channels = row[0];
            int frames = row[1];
            int semitones = row[2];
            int at = row[3];
            int tolerance = row[4];
            cases.Add(new Case(string.Format("PitchShift x{0} {1:+0;-0;0} semitones: a click at frame {2} stays on it",
                channels, semitones, at), () =>
            {
                const int rate = 16000;
                var input = new float[frames * channels];
                input[at * channels] = 0.5f;
                input[at * channels + channels - 1] = 0.5f;
                float[] output = Shifter.PitchShift(input, channels, rate, semitones);
                Check(output.Length == input.Length, "length " + output.Length);
                int peak = 0;
                for (int i = 0; i < output.Length; i += channels)
                {
                    if (Math.Abs(output[i]) > Math.Abs(output[peak]))
                    {
                        peak = i;
                    }
                }
                peak /= channels;
                if (tolerance < 0)
                {
                    for (int i = 0; i < output.Length; i++)
                    {
                        float want = i / channels == at ? 0.5f : 0f;
                        Check(output[i] == want, "sample " + i + " is " + output[i]);
                    }
                }
                else
                {
                    Check(Math.Abs(peak - at) <= tolerance, "the click peaks at frame " + peak);
                }
            }));
        }
        cases.Add(new Case("PitchShift keeps the length: 0, 1 and 3 frames", () =>
        {
            foreach (int n in new[] { 0, 1, 3 })
            {
                Check(Shifter.PitchShift(new float[n], 1, 8000, 2.0).Length == n, "mono " + n);
                Check(Shifter.PitchShift(new float[2 * n], 2, 8000, 2.0).Length == 2 * n, "stereo " + n);
            }
        }));
        cases.Add(new Case("PitchShift by 0 semitones returns the input, bit for bit", () =>
        {
            foreach (int channels in new[] { 1, 2 })
            {
                float[] input = Noise(channels * 12000, 8);
                SameBits(input, 0, Shifter.PitchShift(input, channels, 22050, 0.0), 0, input.Length, "x" + channels);
            }
        }));
        cases.Add(new Case("PitchShift leaves its input unchanged", () =>
        {
            float[] input = Noise(9000, 3);
            float[] copy = (float[])input.Clone();
            Shifter.PitchShift(input, 1, 16000, 3.0);
            SameBits(copy, 0, input, 0, input.Length, "the input");
        }));
        cases.Add(new Case("PitchShift refuses null, half frames, bad channels, rate or semitones", () =>
        {
            Throws<ArgumentNullException>(() => Shifter.PitchShift(null, 1, 16000, 1.0), "interleaved");
            Throws<ArgumentException>(() => Shifter.PitchShift(new float[3], 2, 16000, 1.0), "interleaved");
            Throws<ArgumentOutOfRangeException>(() => Shifter.PitchShift(new float[4], 3, 16000, 1.0), "channels");
            Throws<ArgumentOutOfRangeException>(() => Shifter.PitchShift(new float[4], 1, 7999, 1.0), "sampleRate");
            Throws<ArgumentOutOfRangeException>(() => Shifter.PitchShift(new float[4], 1, 16000, double.NaN), "semitones");
        }));
    }

    // ---- Dispose ---------------------------------------------------------------

    private static void AddDisposeCases(List<Case> cases)
    {
        cases.Add(new Case("Dispose twice", () =>
        {
            var s = new Shifter(16000, 1);
            s.Dispose();
            s.Dispose();
            using (s)
            {
            }
        }));
        var uses = new List<KeyValuePair<string, Action<Shifter>>>();
        uses.Add(new KeyValuePair<string, Action<Shifter>>("Latency", s => { int unused = s.Latency; }));
        uses.Add(new KeyValuePair<string, Action<Shifter>>("SampleRate", s => { int unused = s.SampleRate; }));
        uses.Add(new KeyValuePair<string, Action<Shifter>>("Channels", s => { int unused = s.Channels; }));
        uses.Add(new KeyValuePair<string, Action<Shifter>>("Process(array)",
            s => s.Process(new float[64], 0, new float[64], 0, 64, 2.0)));
        uses.Add(new KeyValuePair<string, Action<Shifter>>("Process(array) with bad arguments",
            s => s.Process(null, -1, null, -1, -1, double.NaN)));
        uses.Add(new KeyValuePair<string, Action<Shifter>>("Process(pointer)",
            s => PointerCall(s, new float[64], 0, 0, 64, 2.0, 1f, false, false)));
        foreach (var use in uses)
        {
            var entry = use;
            cases.Add(new Case("after Dispose, " + entry.Key + " throws ObjectDisposedException", () =>
            {
                var s = new Shifter(16000, 1);
                s.Dispose();
                Throws<ObjectDisposedException>(() => entry.Value(s), null);
            }));
        }
    }

    // ---- allocation ------------------------------------------------------------

    private static int garbageSink;

    [MethodImpl(MethodImplOptions.NoInlining)]
    private static void Garbage()
    {
        garbageSink += new object[1].Length;
    }

    /// <summary>Young-generation collections during calls; 0 when nothing is allocated.</summary>
    private static unsafe int CollectionsDuring(Shifter s, float[] buffer, bool allocate)
    {
        const int calls = 400000;
        Collect();
        int before = GC.CollectionCount(0);
        fixed (float* p = buffer)
        {
            for (int i = 0; i < calls; i++)
            {
                if (i % 2 == 0)
                {
                    s.Process(buffer, 0, buffer, 0, 1, 4.0, false, 0.5f);
                }
                else
                {
                    s.Process(p, p, 1, 4.0);
                }
                if (allocate)
                {
                    Garbage();
                }
            }
        }
        return GC.CollectionCount(0) - before;
    }

    private static void ProcessAllocatesNothing()
    {
        using (var s = new Shifter(44100, 2))
        {
            var buffer = new float[2];
            // Known answer: one small object per call fills the young
            // generation several times over in this many calls.
            int withGarbage = CollectionsDuring(s, buffer, true);
            Check(withGarbage > 0, "allocating in the loop caused no collection, so none can be detected");
            int collections = CollectionsDuring(s, buffer, false);
            Check(collections == 0, collections + " collections while processing");
        }
    }

    // ---- finalizer ------------------------------------------------------------

    [StructLayout(LayoutKind.Sequential)]
    private struct MallInfo2
    {
        public UIntPtr Arena, Ordblks, Smblks, Hblks, Hblkhd, Usmblks, Fsmblks, Uordblks, Fordblks, Keepcost;
    }

    [DllImport("libc.so.6", CallingConvention = CallingConvention.Cdecl)]
    private static extern MallInfo2 mallinfo2();

    [DllImport("libsorvane.so.1", EntryPoint = "pc_create", CallingConvention = CallingConvention.Cdecl)]
    private static extern IntPtr RawCreate(int sampleRate, int channels);

    [DllImport("libsorvane.so.1", EntryPoint = "pc_destroy", CallingConvention = CallingConvention.Cdecl)]
    private static extern void RawDestroy(IntPtr instance);

    /// <summary>Bytes of the C heap in use (small blocks plus mapped large ones).</summary>
    private static long HeapInUse()
    {
        MallInfo2 m = mallinfo2();
        return (long)m.Uordblks.ToUInt64() + (long)m.Hblkhd.ToUInt64();
    }

    private static void Collect()
    {
        for (int i = 0; i < 3; i++)
        {
            GC.Collect();
            GC.WaitForPendingFinalizers();
        }
    }

    [MethodImpl(MethodImplOptions.NoInlining)]
    private static void CreateAndDrop(int count)
    {
        for (int i = 0; i < count; i++)
        {
            var s = new Shifter(192000, 2);
            s.Process(new float[256], 0, new float[256], 0, 128, 3.0);
        }
    }

    private static void UndisposedShiftersAreFreed()
    {
        const int batch = 10;
        Collect();
        // Known answer for the measurement: instances that are never freed
        // show up in full, and freeing them gives the memory back.
        long before = HeapInUse();
        var raw = new IntPtr[batch];
        for (int i = 0; i < batch; i++)
        {
            raw[i] = RawCreate(192000, 2);
            Check(raw[i] != IntPtr.Zero, "pc_create failed");
        }
        long perInstance = (HeapInUse() - before) / batch;
        foreach (IntPtr p in raw)
        {
            RawDestroy(p);
        }
        Check(perInstance > 1000000, "an instance measured as " + perInstance + " bytes");
        Check(HeapInUse() - before < perInstance, "destroying the instances did not return their memory");

        // 200 shifters dropped undisposed; a leak of even a few per batch
        // would exceed the bound within a few batches.
        long baseline = HeapInUse();
        for (int round = 0; round < 20; round++)
        {
            CreateAndDrop(batch);
            Collect();
            long grown = HeapInUse() - baseline;
            Check(grown < 3 * perInstance,
                "after " + (round + 1) * batch + " undisposed shifters the C heap grew by " + grown + " bytes (" +
                perInstance + " per instance)");
        }
    }

    [MethodImpl(MethodImplOptions.NoInlining)]
    private static void DropOne(int sampleRate, int channels)
    {
        new Shifter(sampleRate, channels).Process(new float[2 * channels], 0, new float[2 * channels], 0, 2, 3.0);
    }

    private static void UndisposedShiftersPressTheCollector()
    {
        // The estimate the collector is told is the instance's measured size
        // within a fifth, at the smallest and largest streams.
        foreach (int[] stream in new[] { new[] { 8000, 1 }, new[] { 192000, 1 }, new[] { 192000, 2 } })
        {
            Collect();
            long before = HeapInUse();
            IntPtr raw = RawCreate(stream[0], stream[1]);
            Check(raw != IntPtr.Zero, "pc_create failed");
            long measured = HeapInUse() - before;
            RawDestroy(raw);
            long told = Shifter.NativeBytes(stream[0], stream[1]);
            Check(told > measured * 0.8 && told < measured * 1.2,
                stream[0] + " Hz, " + stream[1] + " channel(s): " + told + " bytes told, " + measured + " measured");
        }

        // 400 shifters of 5.6 MB each, dropped without Dispose and with no
        // collection asked for: the native memory the collector knows of
        // makes it collect them on its own. Without it the managed objects
        // are too small to trigger a collection, and all 2.2 GB stay.
        Collect();
        long baseline = HeapInUse();
        long peak = 0;
        for (int i = 0; i < 400; i++)
        {
            DropOne(192000, 2);
            peak = Math.Max(peak, HeapInUse() - baseline);
        }
        Collect();
        long bound = 256L * 1024 * 1024;
        Check(peak < bound, "400 undisposed 192 kHz stereo shifters held up to " + peak / (1024 * 1024) +
            " MB of native memory at once");
    }

    // ---- threads ---------------------------------------------------------------

    private static float[] RunStream(Shifter s, uint seed, Barrier start)
    {
        const int blocks = 120;
        const int block = 733;
        int channels = s.Channels;
        var input = new float[block * channels];
        var all = new float[blocks * block * channels];
        var output = new float[block * channels];
        if (start != null)
        {
            start.SignalAndWait();
        }
        for (int k = 0; k < blocks; k++)
        {
            for (int i = 0; i < input.Length; i++)
            {
                input[i] = NextSample(ref seed);
            }
            s.Process(input, 0, output, 0, block, (k / 20) % 2 == 0 ? 5.0 : -3.0, k == 70, 1f);
            Array.Copy(output, 0, all, k * output.Length, output.Length);
        }
        return all;
    }

    private static void TwoThreadsMatchSequential()
    {
        float[] soloA;
        float[] soloB;
        using (var a = new Shifter(44100, 2))
        using (var b = new Shifter(22050, 1))
        {
            soloA = RunStream(a, 1, null);
            soloB = RunStream(b, 2, null);
        }
        for (int attempt = 0; attempt < 3; attempt++)
        {
            float[] gotA = null;
            float[] gotB = null;
            Exception error = null;
            using (var a = new Shifter(44100, 2))
            using (var b = new Shifter(22050, 1))
            using (var start = new Barrier(2))
            {
                var ta = new Thread(() =>
                {
                    try { gotA = RunStream(a, 1, start); } catch (Exception e) { error = e; }
                });
                var tb = new Thread(() =>
                {
                    try { gotB = RunStream(b, 2, start); } catch (Exception e) { error = e; }
                });
                ta.Start();
                tb.Start();
                ta.Join();
                tb.Join();
            }
            Check(error == null, "a thread failed: " + error);
            SameBits(soloA, 0, gotA, 0, soloA.Length, "stereo stream on its thread");
            SameBits(soloB, 0, gotB, 0, soloB.Length, "mono stream on its thread");
        }
    }
}
