// What sorvane-shift guarantees about the file it replaces: a write that
// fails for lack of room (a full file system, a file size limit) fails the
// run for every format and leaves the previous output as it was; signals
// stop a run cleanly, except those the caller had ignored, and what a
// killed run leaves is removed by the next.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tool_harness.h"

namespace shift_test {
namespace {

// A small tmpfs mounted on 'where' for the life of the object; mounted()
// is false when this process may not mount (not root, or no privilege).
class SmallFileSystem {
public:
    // With 'size' null, 'where' is a plain folder.
    SmallFileSystem(const fs::path& where, const char* size) : where_(where)
    {
        fs::create_directory(where);
        mounted_ = size && geteuid() == 0 &&
                   mount("tmpfs", where.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    }
    ~SmallFileSystem()
    {
        if (mounted_)
            umount2(where_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    bool mounted() const { return mounted_; }

private:
    fs::path where_;
    bool mounted_ = false;
};

enum class Fault { FileSizeLimit, FullFileSystem };

struct NoRoomCase {
    const char* name;
    Fault fault;
    const char* output;  // in the folder 'small'
};

void PrintTo(const NoRoomCase& c, std::ostream* os) { *os << c.name; }

class NoRoom : public ::testing::TestWithParam<NoRoomCase> {};

// Eight seconds of stereo noise need far more room than is left. Whatever
// the encoder, the run fails with the system's reason, the earlier file
// under the name keeps its bytes, and no temporary file is left. (The MP3
// encoder ignores failed writes; a run that trusted it would report success
// and replace the earlier file with a truncated one.)
TEST_P(NoRoom, FailsAndKeepsTheEarlierOutput)
{
    const NoRoomCase& c = GetParam();
    TempFolder dir;
    writeAudio(dir / "in.wav", noise(48000, 2, 8.0));
    SmallFileSystem small(dir / "small", c.fault == Fault::FullFileSystem ? "48k" : nullptr);
    ChildSetup setup;
    std::string reason;
    if (c.fault == Fault::FullFileSystem) {
        if (!small.mounted())
            GTEST_SKIP() << "cannot mount a tmpfs here (needs root and the right to mount)";
        reason = "no space left on device";
    } else {
        setup.maxFileBytes = 24 * 1024;  // `ulimit -f 24`
        reason = "file too large";
    }
    const std::string output = std::string("small/") + c.output;
    writeText(dir / output, "the earlier output");

    const RunResult run = runTool({"-p", "3", "in.wav", output}, dir.path(), setup);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "sorvane-shift: cannot write '" + output + "': " + reason + "\n");
    EXPECT_EQ(readBytes(dir / output), "the earlier output");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir / "small"))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{c.output});
}

INSTANTIATE_TEST_SUITE_P(Files, NoRoom,
                         ::testing::Values(NoRoomCase{"mp3_file_size_limit", Fault::FileSizeLimit, "out.mp3"},
                                           NoRoomCase{"wav_file_size_limit", Fault::FileSizeLimit, "out.wav"},
                                           NoRoomCase{"flac_file_size_limit", Fault::FileSizeLimit, "out.flac"},
                                           NoRoomCase{"ogg_file_size_limit", Fault::FileSizeLimit, "out.ogg"},
                                           NoRoomCase{"opus_file_size_limit", Fault::FileSizeLimit, "out.opus"},
                                           NoRoomCase{"mp3_full_file_system", Fault::FullFileSystem, "out.mp3"},
                                           NoRoomCase{"wav_full_file_system", Fault::FullFileSystem, "out.wav"},
                                           NoRoomCase{"flac_full_file_system", Fault::FullFileSystem, "out.flac"},
                                           NoRoomCase{"ogg_full_file_system", Fault::FullFileSystem, "out.ogg"},
                                           NoRoomCase{"opus_full_file_system", Fault::FullFileSystem, "out.opus"}),
                         CaseName());

struct SignalCase {
    const char* name;
    int signal;
    bool ignoredAtStart;  // as nohup (SIGHUP) or a background job (SIGINT) leaves it
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class Signals : public ::testing::TestWithParam<SignalCase> {};

// A signal arrives half-way through a run whose input is a pipe fed half a
// file, so the run is caught while it waits for more, whatever the
// machine's speed. A handled signal ends the run with that signal and
// removes the temporary file; one ignored at the start changes nothing, and
// the run finishes once the rest of the input arrives.
TEST_P(Signals, StopCleanlyUnlessIgnoredAtStart)
{
    const SignalCase& c = GetParam();
    TempFolder source;
    writeAudio(source / "whole.wav", sine(44100, {440.0}, 2.0));
    const std::string bytes = readBytes(source / "whole.wav");
    TempFolder dir;
    ASSERT_EQ(mkfifo((dir / "in.wav").c_str(), 0644), 0);

    ChildSetup setup;
    if (c.ignoredAtStart)
        setup.ignoredSignals = {c.signal};
    ToolProcess tool({"-q", "-p", "3", "in.wav", "out.wav"}, dir.path(), setup);
    const int pipe = openPipeWhenRead(dir / "in.wav");
    ASSERT_GE(pipe, 0) << "the tool never opened its input";
    const size_t half = bytes.size() / 2;
    ASSERT_EQ(write(pipe, bytes.data(), half), static_cast<ssize_t>(half));

    bool sawTemporary = false;
    for (int tries = 0; !sawTemporary && tries < 500; ++tries) {
        for (const std::string& name : dir.names())
            sawTemporary = sawTemporary || name.rfind(".out.wav.", 0) == 0;
        if (!sawTemporary)
            usleep(10000);
    }
    EXPECT_TRUE(sawTemporary) << "no temporary file while writing";
    tool.signal(c.signal);
    if (c.ignoredAtStart) {
        usleep(100000);  // time for the signal to act, if it were to
        signal(SIGPIPE, SIG_IGN);
        EXPECT_EQ(write(pipe, bytes.data() + half, bytes.size() - half), static_cast<ssize_t>(bytes.size() - half))
            << "the run ended at the signal";
    }
    close(pipe);
    const RunResult run = tool.wait();
    if (c.ignoredAtStart) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(readAudio(dir / "out.wav").frames(), 88200);
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.wav", "out.wav"}));
    } else {
        EXPECT_EQ(run.status, 128 + c.signal) << run.err;
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.wav"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, Signals,
                         ::testing::Values(SignalCase{"interrupt", SIGINT, false},
                                           SignalCase{"terminate", SIGTERM, false},
                                           SignalCase{"hang_up", SIGHUP, false}, SignalCase{"quit", SIGQUIT, false},
                                           SignalCase{"user_1", SIGUSR1, false}, SignalCase{"user_2", SIGUSR2, false},
                                           SignalCase{"alarm", SIGALRM, false},
                                           SignalCase{"cpu_time_limit", SIGXCPU, false},
                                           SignalCase{"hang_up_under_nohup", SIGHUP, true},
                                           SignalCase{"interrupt_in_a_background_job", SIGINT, true}),
                         CaseName());

// A run on a pipe fed half of a two-second WAV: it has made its temporary
// file beside OUTPUT and waits for the rest of the input.
class StalledRun {
public:
    StalledRun(const TempFolder& dir, const std::string& input, const std::string& output)
    {
        TempFolder source;
        writeAudio(source / "whole.wav", sine(44100, {440.0}, 2.0));
        const std::string bytes = readBytes(source / "whole.wav");
        if (mkfifo((dir / input).c_str(), 0644) != 0)
            throw std::runtime_error("cannot make a named pipe");
        tool_ = std::make_unique<ToolProcess>(std::vector<std::string>{"-q", "-p", "3", input, output}, dir.path());
        pipe_ = openPipeWhenRead(dir / input);
        if (pipe_ < 0)
            throw std::runtime_error("the tool never opened its input");
        const size_t half = bytes.size() / 2;
        if (write(pipe_, bytes.data(), half) != static_cast<ssize_t>(half))
            throw std::runtime_error("cannot feed the tool");
        const std::string prefix = "." + output + ".";
        for (int tries = 0; !temporaryIn(dir, prefix) && tries < 500; ++tries)
            usleep(10000);
        if (!temporaryIn(dir, prefix))
            throw std::runtime_error("no temporary file while writing");
    }
    ~StalledRun()
    {
        if (pipe_ >= 0)
            close(pipe_);
    }
    StalledRun(const StalledRun&) = delete;
    StalledRun& operator=(const StalledRun&) = delete;

    RunResult kill()
    {
        tool_->signal(SIGKILL);
        close(pipe_);
        pipe_ = -1;
        return tool_->wait();
    }

private:
    static bool temporaryIn(const TempFolder& dir, const std::string& prefix)
    {
        for (const std::string& name : dir.names())
            if (name.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
    std::unique_ptr<ToolProcess> tool_;
    int pipe_ = -1;
};

// SIGKILL cannot be caught, so a killed run leaves its temporary file; the
// next run to the same OUTPUT removes it, while the temporary of a run that
// is still going (here one to the same OUTPUT) is left alone.
TEST(KilledRuns, NextRunRemovesTheirTemporaryFiles)
{
    TempFolder dir;
    writeAudio(dir / "in.wav", sine(44100, {440.0}, 0.3));
    StalledRun alive(dir, "alive.wav", "out.wav");
    const std::vector<std::string> beforeKilled = dir.names();  // in.wav, alive.wav, its temporary
    ASSERT_EQ(beforeKilled.size(), 3u);
    {
        StalledRun killed(dir, "killed.wav", "out.wav");
        EXPECT_EQ(killed.kill().status, 128 + SIGKILL);
    }
    ASSERT_EQ(dir.names().size(), 5u) << "the killed run's temporary is there";

    const RunResult run = runTool({"-q", "-p", "2", "in.wav", "out.wav"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> expected = beforeKilled;
    expected.push_back("killed.wav");
    expected.push_back("out.wav");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir.names(), expected);
}

// A pipe as OUTPUT whose reader closes it early fails the run with a plain
// message and status 1, instead of the silent death SIGPIPE would bring.
TEST(Devices, PipeClosedByItsReaderIsReported)
{
    TempFolder dir;
    writeAudio(dir / "in.wav", sine(44100, {440.0}, 3.0));
    ASSERT_EQ(mkfifo((dir / "out.au").c_str(), 0644), 0);
    ToolProcess tool({"-q", "-p", "2", "in.wav", "out.au"}, dir.path());
    const int pipe = open((dir / "out.au").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(pipe, 0);
    char buffer[1000];
    ssize_t got = 0;
    for (int tries = 0; got <= 0 && tries < 500; ++tries) {
        got = read(pipe, buffer, sizeof buffer);
        if (got <= 0)
            usleep(10000);
    }
    EXPECT_GT(got, 0) << "the tool never wrote";
    close(pipe);
    const RunResult run = tool.wait();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "sorvane-shift: cannot write 'out.au': output closed by its reader\n");
}

struct LinkCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link name, what it points to
    const char* earlier;                                     // a file there before the run, or null
    const char* written;                                     // the file that must hold the result
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class ThroughLinks : public ::testing::TestWithParam<LinkCase> {};

// OUTPUT given as a symbolic link is written through it, however many links
// lead to the file and whether or not that file exists yet: the links stay
// links, and nothing else is left in the folders.
TEST_P(ThroughLinks, TheLinkedFileIsWrittenAndTheLinksStay)
{
    const LinkCase& c = GetParam();
    TempFolder dir;
    writeAudio(dir / "in.wav", sine(44100, {440.0}, 0.3));
    fs::create_directory(dir / "sub");
    for (const auto& link : c.links)
        fs::create_symlink(link.second, dir / link.first);
    if (c.earlier)
        writeText(dir / c.earlier, "the earlier output");
    std::vector<std::string> expected = dir.names();
    const std::vector<std::string> inSub = {fs::path(c.written).filename().string()};
    if (fs::path(c.written).parent_path().empty() && !c.earlier) {
        expected.push_back(c.written);
        std::sort(expected.begin(), expected.end());
    }

    const RunResult run = runTool({"-q", "-p", "2", "in.wav", "out.wav"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readAudio(dir / c.written).frames(), 13230);
    for (const auto& link : c.links) {
        EXPECT_TRUE(fs::is_symlink(dir / link.first)) << link.first;
        EXPECT_EQ(fs::read_symlink(dir / link.first).string(), link.second);
    }
    EXPECT_EQ(dir.names(), expected);
    if (!fs::path(c.written).parent_path().empty()) {
        std::vector<std::string> sub;
        for (const auto& entry : fs::directory_iterator(dir / "sub"))
            sub.push_back(entry.path().filename().string());
        EXPECT_EQ(sub, inSub);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, ThroughLinks,
    ::testing::Values(LinkCase{"to_an_existing_file", {{"out.wav", "target.wav"}}, "target.wav", "target.wav"},
                      LinkCase{"dangling", {{"out.wav", "target.wav"}}, nullptr, "target.wav"},
                      LinkCase{"dangling_into_a_folder", {{"out.wav", "sub/target.wav"}}, nullptr, "sub/target.wav"},
                      LinkCase{"chain_of_two",
                               {{"out.wav", "middle.wav"}, {"middle.wav", "sub/target.wav"}},
                               "sub/target.wav",
                               "sub/target.wav"}),
    CaseName());

struct DeviceCase {
    const char* name;
    const char* device;
    const char* output;  // a link to 'device' in the test folder
    const char* error;   // the whole message, or null for success
};

void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }

class Devices : public ::testing::TestWithParam<DeviceCase> {};

// A device is written directly, not replaced, and a write it refuses fails
// the run with the system's reason, whatever the encoder makes of it (the
// MP3 encoder passes no failure on; FLAC's and Vorbis's have reasons of
// their own).
TEST_P(Devices, WrittenDirectlyAndFailuresReported)
{
    const DeviceCase& c = GetParam();
    if (!fs::exists(c.device))
        GTEST_SKIP() << c.device << " is missing";
    TempFolder dir;
    writeAudio(dir / "in.wav", noise(44100, 2, 1.0));
    fs::create_symlink(c.device, dir / c.output);
    const RunResult run = runTool({"-q", "-p", "2", "in.wav", c.output}, dir.path());
    if (c.error) {
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, std::string("sorvane-shift: ") + c.error + "\n");
    } else {
        EXPECT_EQ(run.status, 0) << run.err;
    }
    EXPECT_TRUE(fs::is_symlink(dir / c.output));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.wav", c.output}));
}

INSTANTIATE_TEST_SUITE_P(
    Names, Devices,
    ::testing::Values(
        DeviceCase{"null_as_wav", "/dev/null", "out.wav", nullptr},
        DeviceCase{"null_as_mp3", "/dev/null", "out.mp3", nullptr},
        DeviceCase{"full_as_wav", "/dev/full", "out.wav", "cannot write 'out.wav': no space left on device"},
        DeviceCase{"full_as_mp3", "/dev/full", "out.mp3", "cannot write 'out.mp3': no space left on device"},
        DeviceCase{"full_as_flac", "/dev/full", "out.flac", "cannot write 'out.flac': no space left on device"},
        DeviceCase{"full_as_ogg", "/dev/full", "out.ogg", "cannot write 'out.ogg': no space left on device"},
        DeviceCase{"full_as_au", "/dev/full", "out.au", "cannot write 'out.au': no space left on device"}),
    CaseName());

// A named pipe as OUTPUT is written into, and the reader gets the file (in
// a format libsndfile can stream: AU).
TEST(Devices, NamedPipeIsWrittenInto)
{
    TempFolder dir;
    writeAudio(dir / "in.wav", sine(44100, {440.0}, 0.5));
    ASSERT_EQ(mkfifo((dir / "out.au").c_str(), 0644), 0);
    ToolProcess tool({"-q", "-p", "2", "in.wav", "out.au"}, dir.path());
    // Not blocking, so that a run that never opens OUTPUT cannot hang the
    // test: until the tool opens it, the pipe reads as empty.
    const int pipe = open((dir / "out.au").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(pipe, 0);
    std::string bytes;
    char buffer[4096];
    for (int idle = 0; idle < 500;) {
        const ssize_t got = read(pipe, buffer, sizeof buffer);
        if (got > 0) {
            bytes.append(buffer, static_cast<size_t>(got));
            idle = 0;
        } else if (got == 0 && !bytes.empty()) {
            break;  // the tool has closed it
        } else {
            usleep(10000);
            ++idle;
        }
    }
    close(pipe);
    const RunResult run = tool.wait();
    EXPECT_EQ(run.status, 0) << run.err;
    writeText(dir / "copy.au", bytes);
    EXPECT_EQ(readAudio(dir / "copy.au").frames(), 22050);
}

// Every name the file system accepts can be written, the longest included,
// though the temporary file's name adds to it.
TEST(LongNames, UpToTheFileSystemsLimit)
{
    TempFolder dir;
    writeAudio(dir / "in.wav", sine(8000, {440.0}, 0.2));
    const long longest = pathconf(dir.path().c_str(), _PC_NAME_MAX);
    ASSERT_GT(longest, 20);
    for (const long length : {249L, longest}) {
        const std::string name = std::string(static_cast<size_t>(length) - 4, 'x') + ".wav";
        const RunResult run = runTool({"-q", "-p", "2", "in.wav", name}, dir.path());
        ASSERT_EQ(run.status, 0) << length << ": " << run.err;
        EXPECT_EQ(readAudio(dir / name).frames(), 1600);
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.wav", name}));
        fs::remove(dir / name);
    }
}

constexpr long kNobody = 65534;

// The user the tool runs as in the permission tests: as root, the
// unprivileged "nobody" (root may write any file); otherwise this user.
ChildSetup asOrdinaryUser()
{
    ChildSetup setup;
    if (geteuid() == 0)
        setup.user = kNobody;
    return setup;
}

// A build tree in a folder only its owner can enter (a checkout in /root,
// tested as root) still runs as an ordinary user: through a copy of the tool
// and its library that the user can reach.
TEST(OrdinaryUser, RunsABuildInAPrivateFolder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can run the tool as another user";
    TempFolder privateTree;
    chmod(privateTree.path().c_str(), 0700);
    const fs::path tool = privateTree / "sorvane-shift";
    const fs::path library = privateTree / fs::path(SORVANE_LIBRARY).filename().string();
    fs::copy_file(SORVANE_SHIFT_TOOL, tool);
    fs::copy_file(SORVANE_LIBRARY, library);

    const ReachableTool copy = reachableCopy(tool, library, kNobody);
    ASSERT_FALSE(copy.program.empty()) << copy.reason;
    EXPECT_NE(copy.program.parent_path(), privateTree.path());

    TempFolder work;
    chmod(work.path().c_str(), 0777);
    writeAudio(work / "in.wav", sine(8000, {440.0}, 0.2));
    chmod((work / "in.wav").c_str(), 0644);
    const pid_t child = fork();
    if (child == 0) {
        if (!becomeUser(kNobody) || chdir(work.path().c_str()) != 0 ||
            setenv("LD_LIBRARY_PATH", copy.program.parent_path().c_str(), 1) != 0)
            _exit(126);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execl(copy.program.c_str(), copy.program.c_str(), "-q", "-p", "2", "in.wav", "out.wav", nullptr);
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readAudio(work / "out.wav").frames(), 1600);
}

struct ReadOnlyCase {
    const char* name;
    bool force;
};

void PrintTo(const ReadOnlyCase& c, std::ostream* os) { *os << c.name; }

class ReadOnlyOutput : public ::testing::TestWithParam<ReadOnlyCase> {};

// A read-only OUTPUT is not replaced behind its permissions, as cp refuses
// it; --force replaces it and keeps it read-only.
TEST_P(ReadOnlyOutput, RefusedUnlessForced)
{
    const ReadOnlyCase& c = GetParam();
    if (geteuid() == 0 && toolFor(kNobody).program.empty())
        GTEST_SKIP() << toolFor(kNobody).reason;
    TempFolder dir;
    chmod(dir.path().c_str(), 0777);  // the folder itself is writable by all
    writeAudio(dir / "in.wav", sine(44100, {440.0}, 0.3));
    chmod((dir / "in.wav").c_str(), 0644);
    writeText(dir / "out.wav", "the earlier output");
    chmod((dir / "out.wav").c_str(), 0444);
    std::vector<std::string> args = {"-q", "-p", "2", "in.wav", "out.wav"};
    if (c.force)
        args.insert(args.begin(), "--force");

    const RunResult run = runTool(args, dir.path(), asOrdinaryUser());
    struct stat status {};
    ASSERT_EQ(stat((dir / "out.wav").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0444u);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.wav", "out.wav"}));
    if (c.force) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(readAudio(dir / "out.wav").frames(), 13230);
    } else {
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "sorvane-shift: cannot write 'out.wav': the file is read-only (--force replaces it)\n");
        EXPECT_EQ(readBytes(dir / "out.wav"), "the earlier output");
    }
}

INSTANTIATE_TEST_SUITE_P(Permissions, ReadOnlyOutput,
                         ::testing::Values(ReadOnlyCase{"refused", false}, ReadOnlyCase{"forced", true}), CaseName());

struct FolderCase {
    const char* name;
    bool fileExists;
    bool force;
    const char* output;
    const char* folderText;  // how the message names the folder
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class FolderNotWritable : public ::testing::TestWithParam<FolderCase> {};

// In a folder this user may not write, the reason given is the folder, with
// or without an earlier file there and with or without --force (which
// could not help).
TEST_P(FolderNotWritable, SaysSo)
{
    const FolderCase& c = GetParam();
    if (geteuid() == 0 && toolFor(kNobody).program.empty())
        GTEST_SKIP() << toolFor(kNobody).reason;
    TempFolder dir;
    chmod(dir.path().c_str(), 0777);
    writeAudio(dir / "in.wav", sine(44100, {440.0}, 0.3));
    chmod((dir / "in.wav").c_str(), 0644);
    fs::create_directory(dir / "shut");
    if (c.fileExists) {
        writeText(dir / "shut/out.wav", "the earlier output");
        chmod((dir / "shut/out.wav").c_str(), 0444);
    }
    chmod((dir / "shut").c_str(), 0555);
    std::vector<std::string> args = {"-q", "-p", "2", "../in.wav", c.output};
    if (c.force)
        args.insert(args.begin(), "--force");
    const RunResult run = runTool(args, dir / "shut", asOrdinaryUser());
    chmod((dir / "shut").c_str(), 0755);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              std::string("sorvane-shift: cannot write '") + c.output + "': " + c.folderText + " is not writable\n");
    if (c.fileExists) {
        EXPECT_EQ(readBytes(dir / "shut/out.wav"), "the earlier output");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Permissions, FolderNotWritable,
    ::testing::Values(FolderCase{"new_file", false, false, "out.wav", "the current folder"},
                      FolderCase{"new_file_in_a_named_folder", false, false, "../shut/out.wav", "the folder '../shut'"},
                      FolderCase{"read_only_file", true, false, "out.wav", "the current folder"},
                      FolderCase{"read_only_file_forced", true, true, "./out.wav", "the current folder"}),
    CaseName());

// Root replacing another user's file leaves it that user's, with its group
// and permissions.
TEST(Ownership, RootKeepsTheOwnerAndGroup)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can write a file for another user";
    TempFolder dir;
    writeAudio(dir / "in.wav", sine(44100, {440.0}, 0.3));
    writeText(dir / "out.wav", "theirs");
    ASSERT_EQ(chown((dir / "out.wav").c_str(), 65534, 65533), 0);
    chmod((dir / "out.wav").c_str(), 0640);
    const RunResult run = runTool({"-q", "-p", "2", "in.wav", "out.wav"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    struct stat status {};
    ASSERT_EQ(stat((dir / "out.wav").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 65534u);
    EXPECT_EQ(status.st_gid, 65533u);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

// OUTPUT is replaced by a new file, so another hard link to the old one
// keeps the old contents (as the README says).
TEST(HardLinks, OtherNamesKeepTheOldFile)
{
    TempFolder dir;
    writeAudio(dir / "in.wav", sine(44100, {440.0}, 0.3));
    writeText(dir / "out.wav", "the earlier output");
    fs::create_hard_link(dir / "out.wav", dir / "other.wav");
    const RunResult run = runTool({"-q", "-p", "2", "in.wav", "out.wav"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readAudio(dir / "out.wav").frames(), 13230);
    EXPECT_EQ(readBytes(dir / "other.wav"), "the earlier output");
}

}  // namespace
}  // namespace shift_test
