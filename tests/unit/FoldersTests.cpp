/*
 * Tests the folder helpers used to stage and swap whole folders: private uniquely named staging
 * folders, moves that never replace anything, name exchanges, removal by first moving aside,
 * sweeps of abandoned staging folders, and copies of a listed tree. Each test works in a fresh
 * parent folder under a temporary root. The removal tests switch to an unprivileged user through
 * asUnprivileged, so that read-only folders bind as they would bind an ordinary owner, and skip
 * when no such user exists. Failures are compared by the errno value inside
 * std::filesystem::filesystem_error.
 */
#include "plr/Files/Folders.hpp"

#include "tests/support/TempHome.hpp"
#include "tests/support/Unprivileged.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace plr {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

// SetUp makes parent before each test. entries returns its direct children sorted, so comparisons
// against vectors do not depend on directory order.
class Folders : public ::testing::Test {
protected:
    test::TempHome temp;
    fs::path parent = temp.root() / "parent";

    void SetUp() override { fs::create_directories(parent); }

    std::vector<fs::path> entries() const {
        std::vector<fs::path> found(fs::directory_iterator(parent), fs::directory_iterator{});
        std::sort(found.begin(), found.end());
        return found;
    }
};

// Runs call and returns the code value of any filesystem_error it throws, or 0 when it returns
// normally. Other exceptions propagate. Tests compare the result directly with ENOENT or EEXIST.
int errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const fs::filesystem_error& error) {
        return error.code().value();
    }
    return 0;
}

TEST_F(Folders, AStagingFolderIsNewPrivateAndNamedByItsPrefix) {
    // Two calls with the same prefix must give different names. Each name is the prefix plus six
    // characters, and the folder is created empty with mode 0700.
    const fs::path first = makeStagingFolder(parent, ".stage-");
    const fs::path second = makeStagingFolder(parent, ".stage-");
    EXPECT_NE(first, second);
    for (const fs::path& folder : {first, second}) {
        EXPECT_EQ(folder.parent_path(), parent);
        EXPECT_TRUE(folder.filename().string().starts_with(".stage-")) << folder;
        EXPECT_EQ(folder.filename().string().size(), std::string(".stage-").size() + 6) << folder;
        EXPECT_TRUE(fs::is_empty(folder));
        struct stat info{};
        // lstat does not follow links, so a link in the folder's place would fail the mode check
        // instead of reporting its target.
        ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
    }
    // A missing parent is not created; the call fails with ENOENT.
    EXPECT_EQ(errorOf([&] { makeStagingFolder(parent / "missing", ".stage-"); }), ENOENT);
}

TEST_F(Folders, MoveIntoPlaceNeverReplacesWhatIsThere) {
    const fs::path staged = parent / "staged";
    const fs::path destination = parent / "destination";
    // Each case occupies the destination differently. This includes a dangling link, which
    // fs::exists would report as absent. Every case expects EEXIST with the staged content
    // untouched.
    const struct {
        const char* what;
        std::function<void()> occupy;
    } cases[] = {
        {"an empty folder", [&] { fs::create_directory(destination); }},
        {"a file", [&] { writeFile(destination, "file"); }},
        {"a dangling link", [&] { fs::create_symlink("nowhere", destination); }},
    };
    for (const auto& c : cases) {
        writeFile(staged / "index.js", "new");
        c.occupy();
        EXPECT_EQ(errorOf([&] { moveIntoPlace(staged, destination); }), EEXIST) << c.what;
        EXPECT_EQ(readFile(staged / "index.js"), "new") << c.what;
        EXPECT_FALSE(fs::exists(destination / "index.js")) << c.what;
        fs::remove_all(destination);

        // Once the occupant is cleared, the same move succeeds and the staged folder is gone; the
        // next pass writes it again.
        moveIntoPlace(staged, destination);
        EXPECT_EQ(readFile(destination / "index.js"), "new") << c.what;
        EXPECT_FALSE(fs::exists(staged)) << c.what;
        fs::remove_all(destination);
    }
}

TEST_F(Folders, ExchangePlacesSwapsWhatTwoNamesHold) {
    writeFile(parent / "stage" / "new" / "index.js", "new");
    writeFile(parent / "old" / "index.js", "old");
    // Afterwards old holds the staged files and stage/new holds the former old folder. No extra
    // entries are left in parent or in stage.
    exchangePlaces(parent / "stage" / "new", parent / "old");
    EXPECT_EQ(readFile(parent / "old" / "index.js"), "new");
    EXPECT_EQ(readFile(parent / "stage" / "new" / "index.js"), "old");
    EXPECT_EQ(entries(), (std::vector<fs::path>{parent / "old", parent / "stage"}));
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(parent / "stage"), fs::directory_iterator{}),
              std::vector<fs::path>{parent / "stage" / "new"});

    // Neither name is touched when one is missing.
    EXPECT_EQ(errorOf([&] { exchangePlaces(parent / "stage" / "missing", parent / "old"); }), ENOENT);
    EXPECT_EQ(readFile(parent / "old" / "index.js"), "new");
}

TEST_F(Folders, RemoveWholeTakesAnItemApartAsideAndLeavesNoStaging) {
    // The tree mixes a writable file, a two-level read-only folder and a link to a folder outside
    // parent. Next to it sit a top-level link and a plain file. Removing all three items must not
    // follow either link into outside.
    writeFile(temp.root() / "outside" / "keep", "outside");
    const fs::path plugin = parent / "plugin";
    writeFile(plugin / "index.js", "x");
    writeFile(plugin / "read-only" / "deep" / "kept.js", "kept");
    fs::create_directory_symlink(temp.root() / "outside", plugin / "link");
    fs::permissions(plugin / "read-only" / "deep", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(plugin / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
    fs::create_directory_symlink(temp.root() / "outside", parent / "linked");
    writeFile(parent / "file", "file");

    // As a user whom the read-only folders bind, as their owner is bound.
    const int status = test::asUnprivileged(temp.root(), [&] {
        // A filesystem_error is printed and turned into status 1, because the callback reports
        // only through its return value.
        for (const char* name : {"plugin", "linked", "file"}) {
            try {
                removeWhole(parent / name, ".stage-");
            } catch (const fs::filesystem_error& error) {
                std::fprintf(stderr, "%s\n", error.what());
                return 1;
            }
        }
        return 0;
    });
    if (status == test::noUnprivilegedUser) GTEST_SKIP() << "no user here whom permission bits bind";
    EXPECT_EQ(status, 0);
    // An empty parent shows that neither the items nor any staging folder used to set them aside
    // remained.
    EXPECT_EQ(entries(), std::vector<fs::path>{}) << "an item or its staging folder stayed";
    EXPECT_EQ(readFile(temp.root() / "outside" / "keep"), "outside");

    // An item that cannot be moved aside is left as it was, and so is its folder.
    EXPECT_EQ(errorOf([&] { removeWhole(parent / "missing", ".stage-"); }), ENOENT);
    EXPECT_EQ(entries(), std::vector<fs::path>{});
}

// A staging folder in use is never taken apart by a sweep; one whose holder is gone (a folder
// left as a killed process leaves it, or made by hand) is, with all it holds; a folder goes with
// its holder.
TEST_F(Folders, OnlyAnAbandonedStagingFolderIsTakenApart) {
    fs::path held;
    {
        // While staging lives, removeIfAbandoned must refuse its folder and keep its contents. The
        // destructor then removes the folder, contents included.
        const StagingFolder staging(parent, ".stage-");
        held = staging.path();
        EXPECT_EQ(held.parent_path(), parent);
        EXPECT_TRUE(held.filename().string().starts_with(".stage-")) << held;
        writeFile(held / "plugin" / "index.js", "in use");
        EXPECT_FALSE(removeIfAbandoned(held));
        EXPECT_EQ(readFile(held / "plugin" / "index.js"), "in use");
    }
    EXPECT_FALSE(fs::exists(held)) << "the folder stayed when its holder went";

    // A folder with the staging prefix but no holder, made by hand here with a read-only level
    // inside, must be taken apart whole and reported as true.
    writeFile(parent / ".stage-left" / "removed" / "deep" / "file", "left");
    fs::permissions(parent / ".stage-left" / "removed" / "deep", fs::perms::owner_read | fs::perms::owner_exec);
    // As a user whom the read-only folder binds, as its owner is bound.
    const int status = test::asUnprivileged(temp.root(), [&] { return removeIfAbandoned(parent / ".stage-left") ? 0 : 1; });
    if (status == test::noUnprivilegedUser) GTEST_SKIP() << "no user here whom permission bits bind";
    EXPECT_EQ(status, 0) << "the abandoned folder was not taken apart";
    // A missing path returns false. A link with the staging prefix also returns false and is not
    // followed, so the outside file survives and only the link remains in parent.
    EXPECT_FALSE(removeIfAbandoned(parent / ".stage-missing"));
    writeFile(temp.root() / "outside" / "keep", "outside");
    fs::create_directory_symlink(temp.root() / "outside", parent / ".stage-link");
    EXPECT_FALSE(removeIfAbandoned(parent / ".stage-link")) << "a link is no staging folder";
    EXPECT_EQ(readFile(temp.root() / "outside" / "keep"), "outside");
    EXPECT_EQ(entries(), std::vector<fs::path>{parent / ".stage-link"});
}

// A copy takes everything, hidden entries and links as links; a failure names the source item,
// not the copy's place, which is gone when the message is read.
TEST_F(Folders, CopyTreeCopiesEverythingAndNamesTheSourceOfAFailure) {
    const fs::path source = temp.root() / "source";
    // The source has a hidden folder, an executable script and a relative link whose target does
    // not exist.
    writeFile(source / ".hidden" / "a", "a");
    writeFile(source / "run.sh", "#!/bin/sh\n");
    fs::permissions(source / "run.sh", fs::perms::owner_all);
    fs::create_symlink("../elsewhere", source / "link");
    // listTree supplies the items to copy. The callback runs during the copy; it is a no-op here,
    // and the last case shows that an exception from it ends the copy.
    copyTree(listTree(source), parent / "copy", [] {});
    EXPECT_EQ(readFile(parent / "copy" / ".hidden" / "a"), "a");
    EXPECT_EQ(fs::status(parent / "copy" / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    // The link is copied as a link, with its relative target unchanged rather than resolved.
    EXPECT_EQ(fs::read_symlink(parent / "copy" / "link"), "../elsewhere");

    // A FIFO cannot be copied. The error's path1 is the source pipe, and its message never
    // mentions the destination.
    ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0600), 0);
    try {
        copyTree(listTree(source), parent / "second", [] {});
        ADD_FAILURE() << "a FIFO was copied";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.path1(), source / "pipe");
        EXPECT_EQ(std::string(error.what()).find((parent / "second").string()), std::string::npos) << error.what();
    }
    // The callback throws on its second call, and the same exception type comes out of copyTree.
    int stops = 0;
    EXPECT_THROW(copyTree(listTree(source), parent / "third", [&] {
                     if (++stops == 2) throw std::runtime_error("stop");
                 }),
                 std::runtime_error);
}

} // namespace
} // namespace plr
