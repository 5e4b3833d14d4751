#include "plr/Files/WholeFiles.hpp"

#include "tests/support/TempHome.hpp"
#include "tests/support/Unprivileged.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace plr {
namespace {

namespace fs = std::filesystem;
using test::writeFile;

// Runs `body` in a child process in which the system calls `numbers` fail with `error`, and
// returns the child's exit status (-1 when the child could not refuse itself those calls).
int withCallsFailing(const std::vector<unsigned>& numbers, int error, const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return -2;
    if (child == 0) {
        // Load the number; each match jumps to the last instruction, which fails the call.
        std::vector<sock_filter> filter = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
        for (std::size_t i = 0; i < numbers.size(); ++i)
            filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, numbers[i], static_cast<unsigned char>(numbers.size() - i), 0));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)));
        sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            ::_exit(255);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -2;
    return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

// As on a file system that has no hard links.
int withoutHardLinks(int error, const std::function<int()>& body) {
#ifdef __NR_link
    return withCallsFailing({__NR_link, __NR_linkat}, error, body);
#else
    return withCallsFailing({__NR_linkat}, error, body);
#endif
}

class WholeFiles : public ::testing::Test {
protected:
    test::TempHome temp;
    fs::path file() const { return temp.root() / "SKILL.md"; }

    std::string failureOf(const fs::path& path, const ReadLimits& limits) {
        try {
            readWholeFile(path, limits);
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "";
    }
};

TEST_F(WholeFiles, ReadsOnlyRegularFilesWithinTheLimit) {
    test::writeFile(file(), "hello");
    EXPECT_EQ(readWholeFile(file()), "hello");
    EXPECT_EQ(readWholeFile(file(), {.followLinks = true, .maxBytes = 5}), "hello");
    EXPECT_NE(failureOf(file(), {.followLinks = true, .maxBytes = 4}).find("larger than 4 bytes"), std::string::npos);

    const fs::path link = temp.root() / "link.md";
    fs::create_symlink(file(), link);
    EXPECT_EQ(readWholeFile(link), "hello");
    EXPECT_NE(failureOf(link, {.followLinks = false}), "");

    EXPECT_NE(failureOf(temp.root(), {}).find("not a regular file"), std::string::npos);
    const fs::path fifo = temp.root() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_NE(failureOf(fifo, {}).find("not a regular file"), std::string::npos);  // and does not block
    EXPECT_NE(failureOf(temp.root() / "missing", {}).find(temp.root().string() + "/missing: "), std::string::npos);
}

TEST_F(WholeFiles, APlacedFileReplacesALinkNotItsTarget) {
    const fs::path target = temp.root() / "elsewhere.md";
    test::writeFile(target, "theirs");
    fs::create_symlink(target, file());
    placeWholeFile(file(), "ours");
    EXPECT_FALSE(fs::is_symlink(file()));
    EXPECT_EQ(test::readFile(file()), "ours");
    EXPECT_EQ(test::readFile(target), "theirs");

    const mode_t mask = ::umask(022);
    placeWholeFile(file(), "again");
    ::umask(mask);
    EXPECT_EQ(fs::status(file()).permissions(), fs::perms(0644));
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.root()), fs::directory_iterator()), 6)
        << "no temporary file left behind";
}

TEST_F(WholeFiles, AFailedPlaceLeavesNoTemporaryFile) {
    const fs::path folder = temp.root() / "pelorin";
    fs::create_directories(folder / "SKILL.md");
    try {
        placeWholeFile(folder / "SKILL.md", "x");
        FAIL() << "a directory cannot be replaced by a file";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("could not write " + (folder / "SKILL.md").string() + ": ", 0), 0u);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// Where no file can be made beside it, a file that may be written is still written, in place.
TEST_F(WholeFiles, AFileInAFolderClosedToUsIsWrittenInPlace) {
    const fs::path folder = temp.root() / "flows";
    writeFile(folder / "flow.json", "old\n");
    fs::permissions(folder / "flow.json", fs::perms(0640));
    fs::permissions(folder, fs::perms(0555));
    const int status = test::asUnprivileged(temp.root(), [&] {
        try {
            writeWholeFile(folder / "flow.json", "new\n");
            return 0;
        } catch (const FileError& error) {
            std::fprintf(stderr, "%s\n", error.what());
            return 1;
        }
    });
    fs::permissions(folder, fs::perms(0755));
    if (status == test::noUnprivilegedUser) GTEST_SKIP() << "no user here whom permission bits bind";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(test::readFile(folder / "flow.json"), "new\n");
    EXPECT_EQ(fs::status(folder / "flow.json").permissions(), fs::perms(0640));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

class WriteWholeFile : public ::testing::Test {
protected:
    static std::string failureOf(const std::function<void()>& write) {
        try {
            write();
        } catch (const FileError& error) {
            return error.what();
        }
        return "";
    }
    static ino_t inodeOf(const fs::path& path) {
        struct stat info{};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        return info.st_ino;
    }

    test::TempHome temp;
    fs::path path = temp.root() / "flow.json";
};

// The file that is there stays: its inode, mode and other names, the text cut to the new length.
TEST_F(WriteWholeFile, ARegularFileIsWrittenInPlaceAndCutToTheNewLength) {
    const fs::path second = temp.root() / "second.json";
    const fs::path link = temp.root() / "link.json";
    writeFile(path, std::string(10000, 'o'));
    fs::permissions(path, fs::perms(0604));
    fs::create_hard_link(path, second);
    fs::create_symlink(path, link);
    const ino_t inode = inodeOf(path);
    for (const std::string& text : {std::string("short\n"), std::string(20000, 'l'), std::string("x")}) {
        SCOPED_TRACE(text.size());
        writeWholeFile(link, text);
        for (const fs::path& name : {path, second}) {
            const std::string content = test::readFile(name);
            EXPECT_TRUE(content == text) << name << " holds " << content.size() << " bytes: " << content.substr(0, 20);
        }
        EXPECT_EQ(inodeOf(path), inode);
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::status(path).permissions(), fs::perms(0604));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.root()), fs::directory_iterator()), 7) << "a file left beside";

    // A dangling link is followed as open follows it: its target is created.
    fs::create_symlink(temp.root() / "new.json", temp.root() / "dangling.json");
    writeWholeFile(temp.root() / "dangling.json", "new\n");
    EXPECT_EQ(test::readFile(temp.root() / "new.json"), "new\n");
    EXPECT_NE(failureOf([&] { writeWholeFile(temp.root(), "x"); }).find(": Is a directory"), std::string::npos);
}

// Room for the text is reserved before a byte changes: a full disk fails with the old text
// whole. A file system that cannot reserve gets the text all the same.
TEST_F(WriteWholeFile, WhereNoRoomCanBeReservedTheOldTextStaysOrIsWrittenRegardless) {
    const struct {
        int error;
        const char* failure;
    } cases[] = {{ENOSPC, "could not write "}, {EDQUOT, "could not write "}, {EOPNOTSUPP, ""}, {ENOSYS, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        writeFile(path, "old\n");
        const std::string text(5000, 'n');
        const int status = withCallsFailing({__NR_fallocate}, c.error, [&] {
            const std::string failure = failureOf([&] { writeWholeFile(path, text); });
            if (failure.rfind(c.failure, 0) != 0) return 1;
            if (!failure.empty() && failure.find(std::strerror(c.error)) == std::string::npos) return 2;
            return test::readFile(path) == (failure.empty() ? text : "old\n") ? 0 : 3;
        });
        if (status == -1) GTEST_SKIP() << "this system lets no process refuse itself calls (seccomp)";
        EXPECT_EQ(status, 0) << "1: not the expected outcome, 2: not the disk's error, 3: content";
    }
}

// A wait for a reader that takes nothing ends when the descriptor given for it becomes
// readable, long before the wait's own bound.
TEST_F(WriteWholeFile, TheWaitForAReaderEndsWhenItsEndBecomesReadable) {
    const fs::path fifo = temp.root() / "flow.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    int end[2];
    ASSERT_EQ(::pipe2(end, O_CLOEXEC), 0);
    ASSERT_EQ(::write(end[1], "x", 1), 1);
    try {
        writeWholeFile(fifo, std::string(1 << 20, 'f'), end[0]);
        ADD_FAILURE() << "the write did not fail";
    } catch (const FileError& error) {
        EXPECT_EQ(error.cause(), FileError::Cause::waitEnded) << error.what();
        EXPECT_EQ(error.path(), fifo);
    }
    for (const int fd : {reader, end[0], end[1]}) ::close(fd);
}

// The size a file reports is not its end: one in /proc reports 0 and still has content.
TEST(ReadWholeFile, AFileReportingSizeZeroIsReadToItsEnd) {
    struct stat info{};
    ASSERT_EQ(::stat("/proc/self/status", &info), 0);
    ASSERT_EQ(info.st_size, 0) << "the fixture must report size 0";
    const std::string text = readWholeFile("/proc/self/status");
    EXPECT_EQ(text.rfind("Name:", 0), 0u) << text.substr(0, 40);
    EXPECT_NE(text.find("\nPid:"), std::string::npos);
}

class PlaceWholeFile : public ::testing::Test {
protected:
    PlaceWholeFile() { fs::create_directory(folder); }
    std::set<fs::path> entries() const { return {fs::directory_iterator(folder), fs::directory_iterator()}; }

    test::TempHome home;
    fs::path folder = home.root() / "place";
    fs::path path = folder / "state.json";
};

// Whatever is at the path: linked in only where nothing is, renamed over it with
// replaceExisting, and never a temporary file left beside it.
TEST_F(PlaceWholeFile, LinkedWhereNothingIsElseRenamedOverItOnRequest) {
    enum class Outcome { placed, kept, fails };
    const struct {
        const char* what;
        void (*make)(const fs::path&);
        Outcome keep;
        Outcome replace;
    } cases[] = {
        {"nothing", [](const fs::path&) {}, Outcome::placed, Outcome::placed},
        {"a file", [](const fs::path& p) { writeFile(p, "old"); }, Outcome::kept, Outcome::placed},
        {"a directory", [](const fs::path& p) { fs::create_directory(p); }, Outcome::kept, Outcome::fails},
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, Outcome::kept, Outcome::placed},
        {"a dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "target", p); },
         Outcome::kept, Outcome::placed},
    };
    for (const auto& c : cases) {
        for (const bool replaceExisting : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (replaceExisting ? ", replacing" : ", keeping"));
            c.make(path);
            const auto before = fs::symlink_status(path).type();
            const Outcome expected = replaceExisting ? c.replace : c.keep;
            if (expected == Outcome::fails) {
                EXPECT_THROW(placeWholeFile(path, "new\n", {.replaceExisting = replaceExisting}), FileError);
            } else {
                EXPECT_EQ(placeWholeFile(path, "new\n", {.replaceExisting = replaceExisting}), expected == Outcome::placed);
            }
            if (expected == Outcome::placed) {
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
                EXPECT_EQ(test::readFile(path), "new\n");
            } else {
                EXPECT_EQ(fs::symlink_status(path).type(), before);
            }
            EXPECT_EQ(entries(), std::set<fs::path>{path});
            fs::remove_all(path);
        }
    }
}

// Readers of a replaced file see the old text or the new one, never an empty or partial file.
TEST_F(PlaceWholeFile, AReaderNeverSeesAHalfWrittenFile) {
    const std::string texts[] = {std::string(64 * 1024, 'a') + "\n", std::string(64 * 1024, 'b') + "\n"};
    ASSERT_TRUE(placeWholeFile(path, texts[0], {.replaceExisting = false}));
    int done[2];
    int readsMade[2];
    ASSERT_EQ(::pipe(done), 0);
    ASSERT_EQ(::pipe(readsMade), 0);
    std::fflush(nullptr);
    const pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        ::close(done[1]);
        ::close(readsMade[0]);
        ::fcntl(done[0], F_SETFL, O_NONBLOCK);
        ::fcntl(readsMade[1], F_SETFL, O_NONBLOCK);  // a full pipe has news enough
        int badReads = 0;
        char byte;
        // Reads until the writer closes its end of the pipe, telling it of every read.
        while (::read(done[0], &byte, 1) < 0 && errno == EAGAIN) {
            try {
                const std::string text = test::readFile(path);
                if (text != texts[0] && text != texts[1]) ++badReads;
            } catch (const std::exception&) {
                ++badReads;  // no file at all
            }
            (void)!::write(readsMade[1], "r", 1);
        }
        ::_exit(badReads > 0 ? 1 : 0);
    }
    ::close(done[0]);
    ::close(readsMade[1]);
    // Each write waits for a read made since the one before, so that reads go on all through
    // the writes, whoever the scheduler favours.
    std::size_t reads = 0;
    int writes = 0;
    for (char taken[4096]; writes < 500; ++writes) {
        pollfd news{readsMade[0], POLLIN, 0};
        if (::poll(&news, 1, 60 * 1000) != 1) break;
        const ssize_t n = ::read(readsMade[0], taken, sizeof taken);
        if (n <= 0) break;
        reads += static_cast<std::size_t>(n);
        placeWholeFile(path, texts[writes % 2]);
    }
    ::close(done[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    ::close(readsMade[0]);
    EXPECT_EQ(writes, 500) << "the reader stopped after " << reads << " reads";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a reader saw a partial file";
    EXPECT_EQ(entries(), std::set<fs::path>{path});
}

// A temporary is named only for a moment, or for the write where the file system has no unnamed
// files, and locked by its writer meanwhile: one that nobody holds locked was left by a process
// killed while placing and goes with the next placing; a live writer's stays (whatever its pid
// namespace: its name holds no pid), and so does every name that plr does not make.
TEST_F(PlaceWholeFile, OnlyTemporariesThatTheirWriterLeftAreRemoved) {
    std::fflush(nullptr);
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string deadPid = std::to_string(gone);
    const std::string stem = ".state.json.plr-temporary-";
    const std::set<std::string> kept = {
        // A user's own files, also in the shape of older temporaries.
        ".state.json.4242.backup", ".state.json." + deadPid + ".mine01", ".state.json." + deadPid + ".Ab3dEf",
        // Not quite plr's names.
        stem + "short", stem + "abcdefghijkl.x", stem + "abcdefghij-l", ".other.json.plr-temporary-abcdefghijkl",
        "state.json.plr-temporary-abcdefghijkl"};
    for (const std::string& name : kept) writeFile(folder / name, "");
    const fs::path left = folder / (stem + "Ab3dEfGh1jK2");
    writeFile(left, "left by a process killed while placing");
    const fs::path live = folder / (stem + "LiveWriter00");
    writeFile(live, "being written");

    // The live writer: a process that holds the temporary's lock until told to end.
    int release[2];
    int locked[2];
    ASSERT_EQ(::pipe(release), 0);
    ASSERT_EQ(::pipe(locked), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        ::close(release[1]);
        const int fd = ::open(live.c_str(), O_WRONLY);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        char byte = 'l';
        if (::write(locked[1], &byte, 1) != 1) ::_exit(1);
        while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(locked[1]);
    ::close(release[0]);
    char byte = 0;
    ASSERT_EQ(::read(locked[0], &byte, 1), 1) << "the writer took no lock";

    ASSERT_TRUE(placeWholeFile(path, "new\n"));
    ::close(release[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ::close(locked[0]);

    std::set<fs::path> expected = {path, live};
    for (const std::string& name : kept) expected.insert(folder / name);
    EXPECT_EQ(entries(), expected);
    EXPECT_EQ(test::readFile(path), "new\n");
    EXPECT_EQ(test::readFile(live), "being written");
}

// Where hard links are refused, a file put in place only where nothing is is created by its
// name instead: still exactly once, with the mode of any new file and nothing left beside it.
TEST_F(PlaceWholeFile, WithoutHardLinksTheFileIsCreatedExclusively) {
    for (const int error : {EPERM, EOPNOTSUPP}) {
        SCOPED_TRACE(error);
        const int status = withoutHardLinks(error, [&] {
            const fs::path probe = folder / "probe";
            writeFile(probe, "");
            if (::link(probe.c_str(), (folder / "linked").c_str()) == 0 || errno != error) return 1;
            fs::remove(probe);
            try {
                if (!placeWholeFile(path, "first\n", {.replaceExisting = false})) return 2;
                if (placeWholeFile(path, "second\n", {.replaceExisting = false})) return 3;
            } catch (const std::exception&) {
                return 4;
            }
            if (test::readFile(path) != "first\n") return 5;
            const mode_t mask = ::umask(0);
            ::umask(mask);
            if (fs::status(path).permissions() != fs::perms(0666 & ~mask)) return 6;
            if (entries() != std::set<fs::path>{path}) return 7;
            return 0;
        });
        if (status == -1) GTEST_SKIP() << "this system lets no process refuse itself links (seccomp)";
        EXPECT_EQ(status, 0) << "1: links not refused, 2: not placed, 3: placed twice, 4: threw, 5: content, "
                                "6: mode, 7: a file left beside";
        fs::remove_all(path);
    }
}

// A write that fails before its text is whole, where the disk has no room or cannot keep it,
// says so; the file that was there keeps its old text, and one that the write made goes again.
TEST_F(WriteWholeFile, AFailedWriteIsReportedAndAFileItMadeGoesAgain) {
    const struct {
        unsigned call;
        int error;
        bool oldTextStays;  // the failure comes before a byte of it changes
    } cases[] = {{__NR_fallocate, ENOSPC, true}, {__NR_fallocate, EFBIG, true}, {__NR_fsync, EIO, false}};
    for (const auto& c : cases) {
        for (const bool existed : {true, false}) {
            SCOPED_TRACE(std::string(std::strerror(c.error)) + (existed ? ", over a file" : ", where nothing was"));
            fs::remove(path);
            if (existed) writeFile(path, "old\n");
            const int status = withCallsFailing({c.call}, c.error, [&] {
                const std::string failure = failureOf([&] { writeWholeFile(path, std::string(5000, 'n')); });
                if (failure != "could not write " + path.string() + ": " + std::strerror(c.error)) return 1;
                if (!existed) return fs::exists(fs::symlink_status(path)) ? 2 : 0;
                if (c.oldTextStays && test::readFile(path) != "old\n") return 3;
                return 0;
            });
            if (status == -1) GTEST_SKIP() << "this system lets no process refuse itself calls (seccomp)";
            EXPECT_EQ(status, 0) << "1: not that failure, 2: the file made is left, 3: the old text changed";
        }
    }
}

// A path that names one of the process's own descriptors is written through that descriptor:
// at its offset, which moves on, with O_APPEND at the end, and into a socket, which cannot be
// opened anew.
TEST_F(WriteWholeFile, AnOwnDescriptorIsWrittenThroughAtItsOffsetAndInItsMode) {
    const auto through = [](int fd) { return std::vector<fs::path>{"/dev/fd/" + std::to_string(fd), "/proc/self/fd/" + std::to_string(fd)}; };
    for (const int extraFlags : {O_APPEND, 0}) {
        for (const fs::path& name : through(100)) {
            SCOPED_TRACE(name.string() + (extraFlags != 0 ? " with O_APPEND" : " at offset 3"));
            writeFile(path, "0123456789");
            const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | extraFlags);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::dup2(fd, 100), 100);
            ::close(fd);
            ASSERT_EQ(::lseek(100, 3, SEEK_SET), 3);
            writeWholeFile(name, "flow");
            ASSERT_EQ(::write(100, "|", 1), 1);
            ::close(100);
            EXPECT_EQ(test::readFile(path), extraFlags != 0 ? "0123456789flow|" : "012flow|89");
        }
    }
    for (const fs::path& name : through(100)) {
        SCOPED_TRACE(name.string() + " open for reading only");
        writeFile(path, "0123456789");
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::dup2(fd, 100), 100);
        ::close(fd);
        EXPECT_EQ(failureOf([&] { writeWholeFile(name, "flow"); }), "");
        ::close(100);
        EXPECT_EQ(test::readFile(path), "flow");
    }
    for (const fs::path& name : through(101)) {
        SCOPED_TRACE(name.string() + ", a socket");
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        ASSERT_EQ(::dup2(ends[0], 101), 101);
        ::close(ends[0]);
        std::string received;
        std::thread reader([&] {
            char buffer[65536];
            for (ssize_t n; (n = ::read(ends[1], buffer, sizeof buffer)) != 0;)
                if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
                else if (errno != EINTR) break;
        });
        const std::string text(1 << 20, 's');
        EXPECT_EQ(failureOf([&] { writeWholeFile(name, text); }), "");
        ::close(101);
        reader.join();
        ::close(ends[1]);
        EXPECT_TRUE(received == text) << received.size() << " bytes received";
    }
}

} // namespace
} // namespace plr
