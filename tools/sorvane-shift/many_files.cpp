/*
 * Plans a list of inputs and outputs, then works through it with threads that draw from one shared
 * list. planFiles() settles each key and output path up front, and runManyFiles() either prints
 * that plan or hands it to a Run. The Run's constructor loads the pitch map and the earlier
 * manifest; go() then starts the jobs, and each job takes the next index, shifts that file and
 * enters the outcome under one mutex. finish() reports the totals after the last join, so it reads
 * them without the lock. An exception while shifting one file becomes a "failed" row, while one
 * from planning or setup reaches the caller.
 */
#include "many_files.h"

#include <sched.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "failure.h"
#include "manifest.h"
#include "pitch_map.h"
#include "progress.h"
#include "shift_stream.h"
#include "sorvane.h"
#include "sound_files.h"

namespace shift {

namespace fs = std::filesystem;

namespace {

std::string lowerCase(std::string text)
{
    // std::tolower() is undefined for negative values other than EOF, and a byte above 127 is
    // negative where char is signed, hence the cast to unsigned char.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The extensions --recursive takes as audio: every major format libsndfile
// names, and the other spellings of those it reads, but not headerless raw
// audio, which cannot be read without being told its shape.
const std::set<std::string>& audioExtensions()
{
    // Built on first use and kept; C++ runs the initialiser of a local static once even if several
    // threads arrive together.
    static const std::set<std::string> extensions = [] {
        std::set<std::string> names = {"aif", "aifc", "aiff", "mp2", "mp3", "ogg", "opus", "snd", "wave"};
        int count = 0;
        sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
        for (int i = 0; i < count; ++i) {
            SF_FORMAT_INFO info{};
            // The format field carries the list index in and the format code out, so it is set
            // anew for each query.
            info.format = i;
            if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) == 0 && info.extension)
                names.insert(lowerCase(info.extension));
        }
        names.erase("raw");
        return names;
    }();
    return extensions;
}

// extension() keeps the dot: "Song.WAV" gives ".WAV", which is looked up as "wav". A name without
// an extension gives "" and "song." gives "."; the size test turns both away before substr(1).
bool isAudioName(const fs::path& path)
{
    const std::string extension = path.extension().string();
    return extension.size() > 1 && audioExtensions().count(lowerCase(extension.substr(1))) != 0;
}

// "in//" becomes "in", but "/" stays as it is, since an empty string would no longer name the
// root.
std::string withoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The root folder already ends in the separator, so "/" and "a.wav" give "/a.wav" rather than
// "//a.wav".
std::string joined(const std::string& folder, const std::string& key)
{
    return folder == "/" ? "/" + key : folder + "/" + key;
}

// Walks the tree once and turns each accepted file into a plan entry. The output folder need not
// exist yet, which is why its path is resolved with weakly_canonical(); comparing by
// fs::equivalent() then recognises it however the walk spells it.
std::vector<PlannedFile> planTree(const Options& options, const std::string& outDir)
{
    const std::string root = withoutTrailingSlashes(options.recursiveDir);
    std::error_code error;
    if (!fs::is_directory(root, error))
        throw Failure("cannot read the folder " + shift::quoted(root) + ": " +
                      (error ? error.message() : std::string("not a folder")));
    // An output folder inside the tree is not read as input.
    const fs::path outside = fs::weakly_canonical(outDir, error);
    std::vector<PlannedFile> files;
    fs::recursive_directory_iterator walk(root, error), end;
    if (error)
        throw Failure("cannot read the folder " + shift::quoted(root) + ": " + error.message());
    for (; walk != end; walk.increment(error)) {
        if (error)
            throw Failure("cannot read the folder " + shift::quoted(root) + ": " + error.message());
        const fs::path& path = walk->path();
        const std::string leaf = path.filename().string();
        std::error_code ignored;
        if (leaf.empty() || leaf[0] == '.' || (!outside.empty() && fs::equivalent(path, outside, ignored))) {
            // Skipping the entry alone would still let the walk descend into it, so a hidden
            // folder or the output folder must also have its pending recursion cancelled.
            if (walk->is_directory(ignored))
                walk.disable_recursion_pending();
            continue;
        }
        // is_regular_file() follows symbolic links, so a link to an audio file is taken, while the
        // iterator's default options do not descend into linked folders.
        if (!walk->is_regular_file(ignored) || !isAudioName(path))
            continue;
        PlannedFile file;
        file.input = path.string();
        // The key is relative to the root as it was given: root "in" and path "in/x/a.wav" give
        // "x/a.wav". The drawn pitch depends on this text, so changing how it is formed changes
        // the pitches.
        file.key = path.lexically_relative(root).generic_string();
        file.output = joined(outDir, file.key);
        files.push_back(file);
    }
    // A directory walk has no defined order, so sorting by key makes the plan repeatable.
    std::sort(files.begin(), files.end(), [](const PlannedFile& a, const PlannedFile& b) { return a.key < b.key; });
    if (files.empty())
        throw Failure("no audio files under " + shift::quoted(root) +
                      " (looked for .wav .flac .ogg .mp3 .aiff and the other"
                      " extensions libsndfile reads)");
    return files;
}

// The file's pitch: drawn by its key from --semitones-range, or -p's.
double plannedSemitones(const Options& options, const PlannedFile& file)
{
    return options.drawPitch ? drawnSemitones(options.seed, file.key, options.rangeLow, options.rangeHigh)
                             : options.semitones;
}

// Counts the CPUs this process may run on, which can be fewer than the machine has, for example
// under taskset. If the affinity call fails, hardware_concurrency() is used instead; it may return
// 0 for "unknown", so both results are raised to at least 1.
int usableCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

std::string countText(size_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// What the jobs share: the next file to take, the manifest, stderr, and the
// totals for the progress line and the summary.
class Run {
public:
    // The Run keeps a reference to 'options', which must outlive it. The map is loaded before the
    // manifest is opened, so an exception from load() leaves an existing manifest untouched
    // instead of emptied by mode "w".
    Run(const Options& options, std::vector<PlannedFile> files)
        : options_(options), files_(std::move(files)), start_(std::chrono::steady_clock::now()),
          showProgress_(!options.quiet && isatty(STDERR_FILENO) != 0)
    {
        if (!options.pitchMapPath.empty())
            map_ = PitchMap::load(options.pitchMapPath, options.semitones, SORVANE_MAX_SEMITONES);
        if (!options.manifestPath.empty())
            openManifest();
    }
    // finish() closes the manifest itself and sets the pointer to null; this close is for a Run
    // that is destroyed without having got that far.
    ~Run()
    {
        if (manifest_)
            std::fclose(manifest_);
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // The calling thread is one of the jobs, so only jobs - 1 threads are started, and with one
    // job none is. All must be joined before finish(), which uses the shared totals without
    // locking.
    int go(int jobs)
    {
        std::vector<std::thread> threads;
        for (int j = 1; j < jobs; ++j)
            threads.emplace_back([this] { work(); });
        work();
        for (std::thread& thread : threads)
            thread.join();
        return finish(jobs);
    }

private:
    // With --resume the old rows are read first and the file is then opened with "a+", which
    // creates it if missing, allows the read below and puts each write at the end. Without it, "w"
    // starts an empty manifest.
    void openManifest()
    {
        if (options_.resume)
            finished_ = readFinishedRows(options_.manifestPath);
        manifest_ = std::fopen(options_.manifestPath.c_str(), options_.resume ? "a+" : "w");
        if (!manifest_)
            throw Failure("cannot write the manifest " + shift::quoted(options_.manifestPath) + ": " +
                          systemError(errno));
        // A line cut short by a killed run stays a line of its own.
        if (options_.resume && std::fseek(manifest_, -1, SEEK_END) == 0 && std::fgetc(manifest_) != '\n') {
            // C requires a positioning call between reading and writing on the same stream, so
            // this seek has to stand between the fgetc() above and the fputc(). On an empty file
            // the seek to -1 fails and no line end is added.
            std::fseek(manifest_, 0, SEEK_END);
            std::fputc('\n', manifest_);
        }
        std::fseek(manifest_, 0, SEEK_END);
    }

    void work()
    {
        for (;;) {
            // fetch_add() hands each index to exactly one job. Every job ends by drawing an index
            // past the last file, so next_ finishes above files_.size().
            const size_t index = next_.fetch_add(1);
            if (index >= files_.size())
                return;
            shiftOne(files_[index]);
        }
    }

    // Takes one file from plan to outcome. The row is filled as facts become known, so a failed
    // row holds what was reached before the exception; catching it here keeps it from leaving the
    // thread, which would end the program.
    void shiftOne(const PlannedFile& file)
    {
        ManifestRow row;
        row.input = file.input;
        row.output = file.output;
        std::vector<std::string> warnings;
        try {
            row.semitones = plannedSemitones(options_, file);
            if (alreadyDone(row)) {
                // A skipped file gets no new manifest line, as its earlier "ok" line still stands.
                // It is only counted, and that needs the lock.
                const std::lock_guard<std::mutex> lock(mutex_);
                ++skipped_;
                drawProgress();
                return;
            }
            InputFile input(file.input);
            // The clash checks come before the OutputFile is made, so an output that is also the
            // input or the map ends this file's work before it is opened for writing.
            refuseSameFile(input, file.output);
            if (!options_.pitchMapPath.empty())
                refuseSameFile(options_.pitchMapPath, "the pitch map", file.output);
            input.requireSupportedStream();
            OutputFormat format = chooseOutputFormat(file.output, input.info());
            // The output is as long as the input; a pipe's length is unknown.
            const int64_t expected = input.info().frames == SF_COUNT_MAX
                                         ? -1
                                         : std::max<int64_t>(input.info().frames, input.declaredFrames());
            fitOutputSize(format, file.output, input.info().channels, expected);
            const fs::path parent = fs::path(file.output).parent_path();
            std::error_code error;
            // create_directories() also returns false when the folder already exists, as when
            // another job has just made the same parent. Only a false result with an error set
            // counts as a failure.
            if (!parent.empty() && !fs::is_directory(parent) && !fs::create_directories(parent, error) && error)
                throw Failure("cannot write " + shift::quoted(file.output) +
                              ": cannot make its folder: " + error.message());
            OutputFile output(file.output, format.format, input.info().samplerate, input.info().channels,
                              input.handle(), options_.force, format.downgradeRf64);
            // This is used only without a map; with one, the constructor has already passed
            // options.semitones to load().
            const PitchMap constant = PitchMap::constant(row.semitones);
            const PitchMap& pitch = options_.pitchMapPath.empty() ? constant : map_;  // a map is shared, not copied
            const Result result = shiftStream(input, output, pitch, options_, false);
            output.commit();
            row.frames = result.frames;
            row.rate = input.info().samplerate;
            row.channels = input.info().channels;
            // The hash is read back from the final path, so it must follow commit().
            row.sha256 = fileSha256(file.output);
            row.status = "ok";
            for (const std::string& warning :
                 {declaredLengthWarning(file.input, result, input.declaredFrames()),
                  inputPeakWarning(file.input, result, input.info().samplerate, input.info().channels)})
                if (!warning.empty())
                    warnings.push_back(warning);
            if (result.clipped > 0)
                warnings.push_back(std::to_string(result.clipped) + " samples of " + shift::quoted(file.output) +
                                   " exceeded full scale and were clipped; lower the input or use -l");
        } catch (const std::exception& failure) {
            row.status = "failed";
            row.error = failure.what();
        }
        record(row, warnings);
    }

    // With --resume: whether the manifest has this file done with this pitch
    // and the output is still exactly what it recorded.
    bool alreadyDone(const ManifestRow& row) const
    {
        // finished_ is filled before the threads start and not changed afterwards, so it needs no
        // lock. The pitches can be compared exactly because the manifest's numbers read back to
        // the same double.
        const auto found = finished_.find(row.output);
        if (found == finished_.end() || found->second.input != row.input || found->second.semitones != row.semitones)
            return false;
        try {
            return fileSha256(row.output) == found->second.sha256;
        } catch (const Failure&) {
            return false;  // gone or unreadable: made again
        }
    }

    // Enters a finished file under the lock, so lines from different jobs do not mix. The progress
    // line is cleared before messages are printed and drawn again after them.
    void record(const ManifestRow& row, const std::vector<std::string>& warnings)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        clearProgress();
        if (manifest_) {
            const std::string line = manifestLine(row) + "\n";
            // Flushing after each row hands it to the system at once, so a run killed later still
            // leaves it for --resume.
            if (std::fputs(line.c_str(), manifest_) < 0 || std::fflush(manifest_) != 0)
                manifestError_ = errno;
        }
        if (row.status == "ok") {
            ++written_;
            // 32000 frames at 16000 Hz add 2 seconds, whatever the channel count.
            seconds_ += static_cast<double>(row.frames) / row.rate;
        } else {
            failed_.push_back(row.input);
            std::fprintf(stderr, "sorvane-shift: %s\n", row.error.c_str());
        }
        for (const std::string& warning : warnings)
            std::fprintf(stderr, "sorvane-shift: warning: %s\n", warning.c_str());
        drawProgress();
    }

    double elapsed() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

    // "12/80 files, 1 failed, 95x real time" on a terminal, in place.
    void drawProgress()
    {
        if (!showProgress_)
            return;
        const size_t done = written_ + skipped_ + failed_.size();
        std::string line = std::to_string(done) + "/" + std::to_string(files_.size()) + " files";
        if (!failed_.empty())
            line += ", " + std::to_string(failed_.size()) + " failed";
        char speed[48];
        std::snprintf(speed, sizeof speed, ", %.0fx real time", seconds_ / std::max(elapsed(), 1e-6));
        std::fprintf(stderr, "\r%s%s\033[K", line.c_str(), seconds_ > 0.0 ? speed : "");
        std::fflush(stderr);
        progressShown_ = true;
    }

    void clearProgress()
    {
        if (progressShown_) {
            std::fputs("\r\033[K", stderr);
            progressShown_ = false;
        }
    }

    int finish(int jobs)
    {
        clearProgress();
        if (manifest_) {
            // Closing can fail too, as it writes what is still buffered. An error noted earlier by
            // record() is kept in preference to this one.
            const bool closed = std::fclose(manifest_) == 0;
            manifest_ = nullptr;
            if (manifestError_ == 0 && !closed)
                manifestError_ = errno;
        }
        const double took = elapsed();
        if (!options_.quiet) {
            std::string line = "sorvane-shift: wrote " + countText(written_, "file", "files") + " into " +
                               shift::quoted(options_.outDir);
            if (written_ > 0) {  // a speed only for what was written
                char detail[160];
                std::snprintf(detail, sizeof detail, " (%.1f s of audio in %.1f s, %.0fx real time, %s)", seconds_,
                              took, seconds_ / std::max(took, 1e-6),
                              countText(static_cast<size_t>(jobs), "job", "jobs").c_str());
                line += detail;
            }
            if (skipped_ > 0)
                line += "; " + countText(skipped_, "file was", "files were") + " already done";
            std::fprintf(stderr, "%s\n", line.c_str());
        }
        int status = kExitOk;
        if (manifestError_ != 0) {
            std::fprintf(stderr, "sorvane-shift: cannot write the manifest %s: %s\n",
                         shift::quoted(options_.manifestPath).c_str(), systemError(manifestError_).c_str());
            status = kExitFailure;
        }
        if (!failed_.empty()) {
            // Failures arrive in the order the jobs meet them, so they are sorted for a stable
            // message. At most ten are named: 12 failures give ten names and " and 2 more".
            std::sort(failed_.begin(), failed_.end());
            std::string names;
            const size_t shown = std::min<size_t>(failed_.size(), 10);
            for (size_t i = 0; i < shown; ++i)
                names += (i ? ", " : "") + shift::quoted(failed_[i]);
            if (failed_.size() > shown)
                names += " and " + std::to_string(failed_.size() - shown) + " more";
            std::fprintf(stderr, "sorvane-shift: %zu of %zu files failed: %s\n", failed_.size(), files_.size(),
                         names.c_str());
            status = kExitFailure;
        }
        return status;
    }

    const Options& options_;
    const std::vector<PlannedFile> files_;
    // Shared by all jobs as a const reference; the constant 0 is only a placeholder for runs
    // without a pitch map.
    PitchMap map_ = PitchMap::constant(0.0);
    std::map<std::string, ManifestRow> finished_;
    std::FILE* manifest_ = nullptr;
    // The errno of a failed manifest write, or 0. The jobs carry on after such an error, and
    // finish() turns it into the failure status.
    int manifestError_ = 0;
    std::atomic<size_t> next_{0};
    std::mutex mutex_;  // guards everything below, the manifest and stderr
    size_t written_ = 0;
    size_t skipped_ = 0;
    double seconds_ = 0.0;
    std::vector<std::string> failed_;
    const std::chrono::steady_clock::time_point start_;
    const bool showProgress_;
    bool progressShown_ = false;
};

}  // namespace

// Without --recursive the key is just the file name, so "a/x.wav" and "b/x.wav" collide and are
// refused here, before anything is written.
std::vector<PlannedFile> planFiles(const Options& options)
{
    const std::string outDir = withoutTrailingSlashes(options.outDir);
    if (!options.recursiveDir.empty())
        return planTree(options, outDir);
    std::vector<PlannedFile> files;
    std::map<std::string, std::string> byKey;
    for (const std::string& input : options.inputs) {
        PlannedFile file;
        file.input = input;
        file.key = fs::path(input).filename().string();
        // A path such as "dir/" has an empty file name, and "." or ".." would name a folder
        // instead of an output file.
        if (file.key.empty() || file.key == "." || file.key == "..")
            throw Failure("the INPUT " + shift::quoted(input) + " names no file", kExitUsage);
        file.output = joined(outDir, file.key);
        // emplace() leaves an existing entry alone, so on a clash 'at' points to the earlier INPUT
        // and the message can name both.
        const auto [at, added] = byKey.emplace(file.key, input);
        if (!added)
            throw Failure("the INPUTs " + shift::quoted(at->second) + " and " + shift::quoted(input) +
                              " would both be written to " + shift::quoted(file.output),
                          kExitUsage);
        files.push_back(file);
    }
    return files;
}

int runManyFiles(const Options& options)
{
    const std::vector<PlannedFile> files = planFiles(options);
    // The dry run returns before the output folder is made and before a Run exists, so an existing
    // manifest is neither opened nor emptied.
    if (options.dryRun) {
        for (const PlannedFile& file : files) {
            ManifestRow row;
            row.input = file.input;
            row.output = file.output;
            row.semitones = plannedSemitones(options, file);
            row.status = "planned";
            std::printf("%s\n", manifestLine(row).c_str());
        }
        // printf() only fills a buffer, so a full disk or closed pipe may show up first in this
        // flush.
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? kExitOk : kExitFailure;
    }
    std::error_code error;
    const std::string outDir = withoutTrailingSlashes(options.outDir);
    if (!fs::is_directory(outDir) && !fs::create_directories(outDir, error) && error)
        throw Failure("cannot make the output folder " + shift::quoted(outDir) + ": " + error.message());
    // More jobs than files would have nothing to do: 3 files on 8 CPUs run as 3 jobs. The inner
    // max keeps the upper bound at 1 or more, as std::clamp() needs.
    const int jobs = std::clamp(options.jobs > 0 ? options.jobs : usableCpus(), 1,
                                std::max(1, static_cast<int>(std::min<size_t>(files.size(), kMaxJobs))));
    Run run(options, files);
    return run.go(jobs);
}

}  // namespace shift
