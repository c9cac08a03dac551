// ShiftWav: shifts the pitch of a WAV file with the Sorvane C# binding.
//
//   mono ShiftWav.exe IN.wav OUT.wav SEMITONES
//
// Reads 16-bit PCM or 32-bit float WAV (mono or stereo) with System.IO and
// writes the shifted sound in the same format, the same length and aligned
// with the input. Errors are reported in one line with exit code 1.
using System;
using System.Globalization;
using System.IO;
using Sorvane;

internal static class ShiftWav
{
    private static int Main(string[] args)
    {
        try
        {
            double semitones;
            if (args.Length != 3 || !double.TryParse(args[2], NumberStyles.Float, CultureInfo.InvariantCulture, out semitones) ||
                double.IsNaN(semitones) || double.IsInfinity(semitones))
            {
                throw new InvalidDataException("usage: ShiftWav IN.wav OUT.wav SEMITONES");
            }
            int rate, channels;
            bool isFloat;
            float[] samples = ReadWav(args[0], out rate, out channels, out isFloat);
            float[] shifted = Shifter.PitchShift(samples, channels, rate, semitones);
            WriteWav(args[1], shifted, rate, channels, isFloat);
            return 0;
        }
        catch (Exception e) when (e is IOException || e is UnauthorizedAccessException || e is ArgumentException ||
                                  e is InvalidDataException || e is DllNotFoundException)
        {
            Console.Error.WriteLine("ShiftWav: " + e.Message.Replace('\n', ' '));
            return 1;
        }
    }

    private static float[] ReadWav(string path, out int rate, out int channels, out bool isFloat)
    {
        using (var reader = new BinaryReader(File.OpenRead(path)))
        {
            if (ReadId(reader) != "RIFF")
            {
                throw new InvalidDataException(path + " is not a WAV file");
            }
            reader.ReadUInt32();
            if (ReadId(reader) != "WAVE")
            {
                throw new InvalidDataException(path + " is not a WAV file");
            }
            int format = 0, bits = 0;
            rate = channels = 0;
            while (true)
            {
                string id = ReadId(reader);
                long size = reader.ReadUInt32();
                if (id == "fmt ")
                {
                    format = reader.ReadUInt16();
                    channels = reader.ReadUInt16();
                    rate = reader.ReadInt32();
                    reader.ReadBytes(6); // byte rate, block align
                    bits = reader.ReadUInt16();
                    if (format == 0xFFFE && size >= 26)
                    {
                        reader.ReadBytes(8); // extension size, valid bits, channel mask
                        format = reader.ReadUInt16(); // the sub-format GUID starts with the format code
                        size -= 26;
                    }
                    else
                    {
                        size -= 16;
                    }
                    reader.BaseStream.Seek(size + (size & 1), SeekOrigin.Current);
                }
                else if (id == "data")
                {
                    isFloat = format == 3 && bits == 32;
                    if (!(isFloat || (format == 1 && bits == 16)) || (channels != 1 && channels != 2))
                    {
                        throw new InvalidDataException(path + ": only 16-bit PCM and 32-bit float WAV, mono or stereo, are read");
                    }
                    int bytesPerSample = bits / 8;
                    long available = reader.BaseStream.Length - reader.BaseStream.Position;
                    long count = Math.Min(size, available) / bytesPerSample;
                    count -= count % channels;
                    var samples = new float[count];
                    for (long i = 0; i < count; i++)
                    {
                        samples[i] = isFloat ? reader.ReadSingle() : reader.ReadInt16() / 32768f;
                    }
                    return samples;
                }
                else
                {
                    reader.BaseStream.Seek(size + (size & 1), SeekOrigin.Current);
                }
            }
        }
    }

    private static string ReadId(BinaryReader reader)
    {
        byte[] id = reader.ReadBytes(4);
        if (id.Length < 4)
        {
            throw new InvalidDataException("the WAV file ends before its data chunk");
        }
        return System.Text.Encoding.ASCII.GetString(id);
    }

    private static void WriteWav(string path, float[] samples, int rate, int channels, bool isFloat)
    {
        int bytesPerSample = isFloat ? 4 : 2;
        long dataBytes = (long)samples.Length * bytesPerSample;
        if (dataBytes > uint.MaxValue - 36)
        {
            throw new InvalidDataException(path + ": the result is too long for a WAV file");
        }
        using (var writer = new BinaryWriter(File.Create(path)))
        {
            writer.Write("RIFF".ToCharArray());
            writer.Write((uint)(36 + dataBytes));
            writer.Write("WAVEfmt ".ToCharArray());
            writer.Write(16u);
            writer.Write((ushort)(isFloat ? 3 : 1));
            writer.Write((ushort)channels);
            writer.Write(rate);
            writer.Write(rate * channels * bytesPerSample);
            writer.Write((ushort)(channels * bytesPerSample));
            writer.Write((ushort)(bytesPerSample * 8));
            writer.Write("data".ToCharArray());
            writer.Write((uint)dataBytes);
            foreach (float x in samples)
            {
                if (isFloat)
                {
                    writer.Write(x);
                }
                else
                {
                    writer.Write((short)Math.Round(x * 32767f)); // every output sample is within -1 .. 1
                }
            }
        }
    }
}
