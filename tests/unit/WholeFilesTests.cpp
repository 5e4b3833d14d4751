#include "plr/Files/WholeFiles.hpp"

#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <set>
#include <string>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

namespace plr {
namespace {

namespace fs = std::filesystem;
using test::writeFile;

// Runs `body` in a child process in which link(2) fails with `error`, as on a file system that
// has no hard links, and returns the child's exit status (-1 when the child could not refuse
// links).
int withoutHardLinks(int error, const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return -2;
    if (child == 0) {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#ifdef __NR_link
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_link, 2, 0),
#else
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 1, 0),
#endif
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            ::_exit(255);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -2;
    return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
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

// Runs `body` in a child process as a user whom permission bits bind: this one, or under root
// a uid of its own that is given `tree` first. Returns the child's exit status (-1 when the
// child could not become that user).
int asUnprivileged(const fs::path& tree, const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return -2;
    if (child == 0) {
        if (::geteuid() == 0) {
            const uid_t uid = 3300000 + static_cast<uid_t>(::getppid());
            bool given = ::lchown(tree.c_str(), uid, uid) == 0;
            for (const auto& entry : fs::recursive_directory_iterator(tree))
                given = given && ::lchown(entry.path().c_str(), uid, uid) == 0;
            if (!given || ::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(255);
        }
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -2;
    return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

// Where no file can be made beside it, a file that may be written is still written, in place.
TEST_F(WholeFiles, AFileInAFolderClosedToUsIsWrittenInPlace) {
    const fs::path folder = temp.root() / "flows";
    writeFile(folder / "flow.json", "old\n");
    fs::permissions(folder / "flow.json", fs::perms(0640));
    fs::permissions(folder, fs::perms(0555));
    const int status = asUnprivileged(temp.root(), [&] {
        try {
            writeWholeFile(folder / "flow.json", "new\n");
            return 0;
        } catch (const FileError& error) {
            std::fprintf(stderr, "%s\n", error.what());
            return 1;
        }
    });
    fs::permissions(folder, fs::perms(0755));
    ASSERT_NE(status, -1) << "could not become an unprivileged user";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(test::readFile(folder / "flow.json"), "new\n");
    EXPECT_EQ(fs::status(folder / "flow.json").permissions(), fs::perms(0640));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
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
    ASSERT_EQ(::pipe(done), 0);
    std::fflush(nullptr);
    const pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        ::close(done[1]);
        ::fcntl(done[0], F_SETFL, O_NONBLOCK);
        int badReads = 0;
        char byte;
        // Reads until the writer closes its end of the pipe.
        while (::read(done[0], &byte, 1) < 0 && errno == EAGAIN) {
            try {
                const std::string text = test::readFile(path);
                if (text != texts[0] && text != texts[1]) ++badReads;
            } catch (const std::exception&) {
                ++badReads;  // no file at all
            }
        }
        ::_exit(badReads > 0 ? 1 : 0);
    }
    ::close(done[0]);
    for (int i = 0; i < 500; ++i) placeWholeFile(path, texts[i % 2]);
    ::close(done[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a reader saw a partial file";
    EXPECT_EQ(entries(), std::set<fs::path>{path});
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

} // namespace
} // namespace plr
