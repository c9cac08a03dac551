// Sorvane.cs - C# binding of the Sorvane real-time pitch shifter.
//
// One file a host adds to its project (C# 7.0 or later, unsafe code
// allowed). It calls the native library's four functions through P/Invoke:
//   Windows:        Sorvane.dll, found beside the program or on PATH.
//   Linux, Mono:    the name "Sorvane" is mapped to libsorvane.so.1 by the
//                   <dllmap> in Sorvane.Net.dll.config (or in the host's own
//                   .exe.config when this file is compiled into the host).
//   Linux, .NET Core / .NET 5+: there is no dllmap; the runtime looks for
//                   libSorvane.so and Sorvane.so, so either ship a link
//                   named libSorvane.so to libsorvane.so.1 beside the program
//                   or register a resolver with
//                   NativeLibrary.SetDllImportResolver (see the README).
//
// Samples are interleaved 32-bit floats (left, right for stereo), counts are
// frames, pitch is in semitones, the level is a linear gain.

using System;
using System.Runtime.InteropServices;

namespace Sorvane
{
    /// <summary>
    /// One real-time pitch shifter for one mono or stereo stream.
    /// </summary>
    /// <remarks>
    /// Blocks of any length go in and blocks of the same length come out, the
    /// pitch moved by up to 12 semitones while the duration stays the same.
    /// The output lags the input by <see cref="Latency"/> frames on both the
    /// processed and the bypassed path. A new shifter fades in from silence
    /// over its first 25 ms; switching the effect on or off cross-fades over
    /// 25 ms and a new level is reached by a ramp of at most 25 ms.
    ///
    /// <para>Processing allocates nothing, on the managed heap or in the
    /// native library, takes no locks and does no I/O, so it may run on an
    /// audio thread.</para>
    ///
    /// <para>Thread safety: one shifter is not thread-safe; it must not be
    /// used from two threads at once. Different shifters may be used from
    /// different threads concurrently.</para>
    ///
    /// <para>The native instance is released by <see cref="Dispose"/>, or by
    /// the finalizer when a shifter is never disposed.</para>
    /// </remarks>
    public sealed class Shifter : IDisposable
    {
        // The limits of include/sorvane.h (SORVANE_MIN_SAMPLE_RATE and the
        // others); the binding's tests keep this copy equal to the header's.

        /// <summary>Lowest accepted sample rate in Hz.</summary>
        public const int MinSampleRate = 8000;
        /// <summary>Highest accepted sample rate in Hz.</summary>
        public const int MaxSampleRate = 192000;
        /// <summary>Fewest accepted channels (mono).</summary>
        public const int MinChannels = 1;
        /// <summary>Most accepted channels (stereo).</summary>
        public const int MaxChannels = 2;
        /// <summary>Largest pitch change in semitones; larger values are clamped.</summary>
        public const double MaxSemitones = 12.0;

        private readonly ShifterHandle handle;
        private readonly int sampleRate;
        private readonly int channels;
        private readonly int latency;

        /// <summary>Creates a shifter for one stream.</summary>
        /// <param name="sampleRate">8000 to 192000 Hz.</param>
        /// <param name="channels">1 (mono) or 2 (stereo, interleaved left, right).</param>
        /// <exception cref="ArgumentOutOfRangeException">A value outside those ranges.</exception>
        /// <exception cref="OutOfMemoryException">The native library could not allocate the instance.</exception>
        /// <exception cref="DllNotFoundException">The native library was not found; the message says where it was looked for.</exception>
        public Shifter(int sampleRate, int channels)
        {
            if (sampleRate < MinSampleRate || sampleRate > MaxSampleRate)
            {
                throw new ArgumentOutOfRangeException(nameof(sampleRate), sampleRate,
                    "The sample rate must be " + MinSampleRate + " to " + MaxSampleRate + " Hz.");
            }
            CheckChannels(channels);
            NativeMethods.EnsureLoaded();
            ShifterHandle created = NativeMethods.pc_create(sampleRate, channels);
            if (created == null || created.IsInvalid)
            {
                if (created != null)
                {
                    created.Dispose();
                }
                throw new OutOfMemoryException(
                    "Sorvane could not allocate a shifter for " + sampleRate + " Hz, " + channels + " channel(s).");
            }
            created.AddPressure(NativeBytes(sampleRate, channels));
            handle = created;
            this.sampleRate = sampleRate;
            this.channels = channels;
            latency = NativeMethods.pc_latency(handle.DangerousGetHandle());
        }

        /// <summary>
        /// Delay in frames from an input frame to the output frame that
        /// carries it: floor(0.16 * sampleRate), 7056 at 44100 Hz.
        /// </summary>
        public int Latency
        {
            get { ThrowIfDisposed(); return latency; }
        }

        /// <summary>The sample rate the shifter was created for, in Hz.</summary>
        public int SampleRate
        {
            get { ThrowIfDisposed(); return sampleRate; }
        }

        /// <summary>The channel count the shifter was created for (1 or 2).</summary>
        public int Channels
        {
            get { ThrowIfDisposed(); return channels; }
        }

        /// <summary>
        /// Processes <paramref name="frames"/> frames of interleaved samples,
        /// read from <paramref name="input"/> at <paramref name="inputOffset"/>
        /// and written to <paramref name="output"/> at
        /// <paramref name="outputOffset"/> (offsets count samples). The same
        /// array may be input and output when both offsets are equal; ranges
        /// of one array that overlap otherwise are refused.
        /// </summary>
        /// <param name="input">Interleaved input samples.</param>
        /// <param name="inputOffset">Index in input of the first sample read.</param>
        /// <param name="output">Array that receives the interleaved output samples.</param>
        /// <param name="outputOffset">Index in output of the first sample written.</param>
        /// <param name="frames">Number of frames (samples per channel) to process, 0 or more.</param>
        /// <param name="semitones">Pitch change, positive is up; clamped to -12 .. 12.
        /// Below 1e-5 in magnitude the effect is off, as with bypass.</param>
        /// <param name="bypass">True passes the input through, delayed by <see cref="Latency"/>.</param>
        /// <param name="level">Output gain, clamped to 0 .. 1.</param>
        /// <remarks>Infinite and NaN samples count as silence; every output
        /// sample is finite and within -1 .. 1. Every argument is checked
        /// before the library is called, so a refused call leaves the
        /// shifter and the output unchanged.</remarks>
        /// <exception cref="ArgumentNullException">input or output is null.</exception>
        /// <exception cref="ArgumentOutOfRangeException">A negative count, an offset outside its
        /// array, or semitones or level infinite or NaN.</exception>
        /// <exception cref="ArgumentException">An array too short for the frames, or overlapping ranges of one array.</exception>
        /// <exception cref="InvalidOperationException">The engine failed inside; the output of the
        /// failing chunk (a call is processed in chunks of at most 2048 frames from its start) and of
        /// later ones was not written.</exception>
        /// <exception cref="ObjectDisposedException">The shifter was disposed.</exception>
        public unsafe void Process(float[] input, int inputOffset, float[] output, int outputOffset, int frames,
                                   double semitones, bool bypass = false, float level = 1f)
        {
            CheckCall(input == null, output == null, frames);
            if (inputOffset < 0 || inputOffset > input.Length)
            {
                throw new ArgumentOutOfRangeException(nameof(inputOffset), inputOffset,
                    "The offset must be within the input array.");
            }
            if (outputOffset < 0 || outputOffset > output.Length)
            {
                throw new ArgumentOutOfRangeException(nameof(outputOffset), outputOffset,
                    "The offset must be within the output array.");
            }
            long samples = (long)frames * channels;
            if (samples > input.Length - inputOffset)
            {
                throw new ArgumentException("The input array holds fewer than frames * channels samples after the offset.",
                    nameof(input));
            }
            if (samples > output.Length - outputOffset)
            {
                throw new ArgumentException("The output array has room for fewer than frames * channels samples after the offset.",
                    nameof(output));
            }
            if (ReferenceEquals(input, output) && inputOffset != outputOffset && samples > 0 &&
                Math.Abs((long)inputOffset - outputOffset) < samples)
            {
                throw new ArgumentException("Input and output overlap in the same array at different offsets.",
                    nameof(outputOffset));
            }
            CheckParameters(semitones, level);

            // An empty array pins to a null pointer, which the library refuses;
            // with no samples to touch, any valid address serves.
            float spare = 0f;
            fixed (float* inBase = input)
            fixed (float* outBase = output)
            {
                float* inPtr = inBase == null ? &spare : inBase + inputOffset;
                float* outPtr = outBase == null ? &spare : outBase + outputOffset;
                Run(inPtr, outPtr, frames, semitones, bypass, level);
            }
        }

        /// <summary>
        /// Processes <paramref name="frames"/> frames of interleaved samples
        /// held in native memory. <paramref name="output"/> may equal
        /// <paramref name="input"/>; other overlaps are refused.
        /// </summary>
        /// <remarks>The pointers must address frames * <see cref="Channels"/>
        /// floats each; that is the caller's guarantee. Other arguments are
        /// checked as by the array overload.</remarks>
        public unsafe void Process(float* input, float* output, int frames, double semitones, bool bypass = false,
                                   float level = 1f)
        {
            CheckCall(input == null, output == null, frames);
            long samples = (long)frames * channels;
            if (input != output && samples > 0)
            {
                long distance = output > input ? output - input : input - output;
                if (distance < samples)
                {
                    throw new ArgumentException("Input and output overlap without being the same buffer.",
                        nameof(output));
                }
            }
            CheckParameters(semitones, level);
            Run(input, output, frames, semitones, bypass, level);
        }

        /// <summary>
        /// Shifts the pitch of a whole recording of interleaved samples. The
        /// result has the same length and is aligned with the input: the
        /// latency is removed at the start and the end is flushed with
        /// silence, so every event stays on its sample.
        /// </summary>
        /// <exception cref="ArgumentNullException">interleaved is null.</exception>
        /// <exception cref="ArgumentOutOfRangeException">channels, sampleRate or semitones out of range.</exception>
        /// <exception cref="ArgumentException">The length is not a whole number of frames, or the recording is too long.</exception>
        public static float[] PitchShift(float[] interleaved, int channels, int sampleRate, double semitones)
        {
            if (interleaved == null)
            {
                throw new ArgumentNullException(nameof(interleaved));
            }
            CheckChannels(channels);
            if (interleaved.Length % channels != 0)
            {
                throw new ArgumentException("The length is not a whole number of frames.", nameof(interleaved));
            }
            CheckSemitones(semitones);
            using (var shifter = new Shifter(sampleRate, channels))
            {
                int tail = shifter.Latency * channels;
                if ((long)interleaved.Length + tail > int.MaxValue)
                {
                    throw new ArgumentException("The recording is too long to be shifted in one array.",
                        nameof(interleaved));
                }
                var padded = new float[interleaved.Length + tail];
                Array.Copy(interleaved, padded, interleaved.Length);
                shifter.Process(padded, 0, padded, 0, padded.Length / channels, semitones);
                var result = new float[interleaved.Length];
                Array.Copy(padded, tail, result, 0, interleaved.Length);
                return result;
            }
        }

        /// <summary>
        /// About how many bytes of native memory an instance for this stream
        /// holds (it grows with the rate and the channels: 3.8 MB for 192 kHz
        /// mono, 5.6 MB for stereo). The garbage collector is told of them
        /// (<see cref="GC.AddMemoryPressure"/>), so that shifters dropped
        /// without <see cref="Dispose"/> are collected before their native
        /// memory piles up, as a managed object of that size would be.
        /// </summary>
        /// <param name="sampleRate">8000 to 192000 Hz.</param>
        /// <param name="channels">1 or 2.</param>
        public static long NativeBytes(int sampleRate, int channels)
        {
            return (long)sampleRate * (10 + 10 * channels);
        }

        /// <summary>
        /// Frees the native instance. Calling it again does nothing; any other
        /// use afterwards throws <see cref="ObjectDisposedException"/>.
        /// </summary>
        public void Dispose()
        {
            handle.Dispose();
        }

        // The checks both Process overloads make first, in this order: the
        // shifter is alive, both buffers are given, the frame count is not
        // negative.
        private void CheckCall(bool inputIsNull, bool outputIsNull, int frames)
        {
            ThrowIfDisposed();
            if (inputIsNull)
            {
                throw new ArgumentNullException("input");
            }
            if (outputIsNull)
            {
                throw new ArgumentNullException("output");
            }
            if (frames < 0)
            {
                throw new ArgumentOutOfRangeException(nameof(frames), frames, "The frame count must not be negative.");
            }
        }

        private static void CheckChannels(int channels)
        {
            if (channels < MinChannels || channels > MaxChannels)
            {
                throw new ArgumentOutOfRangeException(nameof(channels), channels,
                    "Channels must be 1 (mono) or 2 (stereo).");
            }
        }

        private static void CheckSemitones(double semitones)
        {
            if (double.IsNaN(semitones) || double.IsInfinity(semitones))
            {
                throw new ArgumentOutOfRangeException(nameof(semitones), semitones, "Semitones must be finite.");
            }
        }

        private static void CheckParameters(double semitones, float level)
        {
            CheckSemitones(semitones);
            if (float.IsNaN(level) || float.IsInfinity(level))
            {
                throw new ArgumentOutOfRangeException(nameof(level), level, "The level must be finite.");
            }
        }

        private unsafe void Run(float* input, float* output, int frames, double semitones, bool bypass, float level)
        {
            // The reference keeps the instance alive for the call: a Dispose
            // on another thread frees it only after the call has returned.
            bool added = false;
            int rc;
            try
            {
                handle.DangerousAddRef(ref added);
                rc = NativeMethods.pc_process(handle.DangerousGetHandle(), input, output, frames, semitones,
                    bypass ? 1 : 0, level);
            }
            finally
            {
                if (added)
                {
                    handle.DangerousRelease();
                }
            }
            if (rc == NativeMethods.ErrorEngine)
            {
                throw new InvalidOperationException(
                    "The Sorvane engine failed inside; the output of the failing chunk (of at most 2048 frames) and of later ones was not written.");
            }
            if (rc != NativeMethods.Ok)
            {
                throw new InvalidOperationException("pc_process refused the call (code " + rc + ").");
            }
        }

        private void ThrowIfDisposed()
        {
            if (handle.IsClosed)
            {
                throw new ObjectDisposedException(nameof(Shifter));
            }
        }
    }

    /// <summary>Owns one native instance; the finalizer frees it when the
    /// shifter was never disposed.</summary>
    internal sealed class ShifterHandle : SafeHandle
    {
        public ShifterHandle() : base(IntPtr.Zero, true)
        {
        }

        public override bool IsInvalid
        {
            get { return handle == IntPtr.Zero; }
        }

        private long pressure;

        /// <summary>Tells the garbage collector of the instance's native
        /// bytes, until the handle is released.</summary>
        internal void AddPressure(long bytes)
        {
            pressure = bytes;
            NativeMemory.Add(bytes);
        }

        protected override bool ReleaseHandle()
        {
            NativeMethods.pc_destroy(handle);
            if (pressure > 0)
            {
                NativeMemory.Remove(pressure);
                pressure = 0;
            }
            return true;
        }
    }

    /// <summary>
    /// The native memory of all shifters not yet released, as the garbage
    /// collector must weigh it. GC.AddMemoryPressure tells the .NET runtimes;
    /// Mono's collector only weighs it in a collection that something else
    /// has started, and a dropped shifter is a small managed object, so on
    /// its own that never comes. So the binding also starts one itself (and
    /// waits for the finalizers it queues) whenever the native bytes held
    /// have passed twice what they were after the last such collection, and
    /// at least 128 MB: dropped shifters are freed before their memory piles
    /// up, and many live ones cost a collection only each time they double.
    /// </summary>
    internal static class NativeMemory
    {
        private const long Floor = 128L * 1024 * 1024;
        private static readonly object Gate = new object();
        private static long held;
        private static long afterCollection;

        internal static void Add(long bytes)
        {
            GC.AddMemoryPressure(bytes);
            long now = System.Threading.Interlocked.Add(ref held, bytes);
            if (now <= Limit())
            {
                return;
            }
            lock (Gate)
            {
                if (System.Threading.Interlocked.Read(ref held) <= Limit())
                {
                    return;
                }
                GC.Collect();
                GC.WaitForPendingFinalizers();
                System.Threading.Interlocked.Exchange(ref afterCollection,
                    System.Threading.Interlocked.Read(ref held));
            }
        }

        internal static void Remove(long bytes)
        {
            System.Threading.Interlocked.Add(ref held, -bytes);
            GC.RemoveMemoryPressure(bytes);
        }

        private static long Limit()
        {
            return Math.Max(Floor, 2 * System.Threading.Interlocked.Read(ref afterCollection));
        }
    }

    internal static class NativeMethods
    {
        // Mapped by Sorvane.Net.dll.config on Mono; Sorvane.dll on Windows.
        private const string Library = "Sorvane";

        // The results of pc_process (SORVANE_OK, SORVANE_ERROR_ARGUMENT and
        // SORVANE_ERROR_ENGINE of include/sorvane.h); the binding's tests
        // keep these copies equal to the header's.
        internal const int Ok = 0;
        internal const int ErrorArgument = -1;
        internal const int ErrorEngine = -2;

        private static volatile bool loaded;

        [DllImport(Library, EntryPoint = "pc_create", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern ShifterHandle pc_create(int sampleRate, int channels);

        [DllImport(Library, EntryPoint = "pc_destroy", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern void pc_destroy(IntPtr instance);

        [DllImport(Library, EntryPoint = "pc_latency", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int pc_latency(IntPtr instance);

        // bypass is the C int32_t; the caller passes 0 or 1.
        [DllImport(Library, EntryPoint = "pc_process", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern unsafe int pc_process(IntPtr instance, float* input, float* output, int frames,
                                                     double semitones, int bypass, float level);

        /// <summary>
        /// Binds every entry point once, before the first instance exists, so
        /// that a missing or wrong library is reported here, with where it
        /// was looked for, and never later from a finalizer or an audio
        /// callback. The calls pass null handles, which the library ignores.
        /// </summary>
        internal static unsafe void EnsureLoaded()
        {
            if (loaded)
            {
                return;
            }
            try
            {
                pc_destroy(IntPtr.Zero);
                pc_latency(IntPtr.Zero);
                pc_process(IntPtr.Zero, null, null, 0, 0.0, 0, 1f);
            }
            catch (DllNotFoundException e)
            {
                throw new DllNotFoundException(LoadFailure("was not found"), e);
            }
            catch (EntryPointNotFoundException e)
            {
                throw new EntryPointNotFoundException(LoadFailure("lacks the pc_ functions"), e);
            }
            catch (BadImageFormatException e)
            {
                // Typically a 32-bit Sorvane.dll in a 64-bit process, or the reverse.
                throw new BadImageFormatException(LoadFailure("is not built for this process"), e);
            }
            loaded = true;
        }

        private static string LoadFailure(string problem)
        {
            return "The Sorvane native library \"" + Library + "\" " + problem + " (this process is " +
                   (IntPtr.Size * 8) + "-bit). Looked for: " +
                   "Sorvane.dll beside the program or on PATH (Windows); under Mono on Linux, libsorvane.so.1 " +
                   "through the <dllmap> in Sorvane.Net.dll.config or the program's .exe.config, on the loader " +
                   "path (LD_LIBRARY_PATH, ldconfig); under .NET on Linux, libSorvane.so or Sorvane.so beside the " +
                   "program unless a DllImport resolver maps \"" + Library + "\".";
        }
    }
}
