// PitchEffect: the Sorvane C# binding inside an audio callback, as shown in
// the README. Compiled by the build (with Sorvane.cs) so that it stays correct.
using System;
using Sorvane;

// One effect on one stereo stream. Everything is allocated when the stream
// opens; the callback only calls Process on the host's own buffers.
sealed class PitchEffect : IDisposable
{
    private readonly Shifter shifter;
    private volatile float semitones;      // set from the UI thread, read by the audio thread

    public PitchEffect(int sampleRate) { shifter = new Shifter(sampleRate, 2); }

    public float Semitones { get { return semitones; } set { semitones = value; } }

    // The host's callback with a managed buffer, processed in place.
    public void OnAudio(float[] buffer, int frames)
    {
        shifter.Process(buffer, 0, buffer, 0, frames, semitones);
    }

    // The host's callback with native buffers (WASAPI, ASIO, PortAudio, JACK).
    public unsafe void OnAudio(float* input, float* output, int frames)
    {
        shifter.Process(input, output, frames, semitones);
    }

    // After the stream has stopped, so no callback is running.
    public void Dispose() { shifter.Dispose(); }
}
