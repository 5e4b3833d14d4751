#include "plr/Files/Folders.hpp"

#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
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

int errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const fs::filesystem_error& error) {
        return error.code().value();
    }
    return 0;
}

TEST_F(Folders, AStagingFolderIsNewPrivateAndNamedByItsPrefix) {
    const fs::path first = makeStagingFolder(parent, ".stage-");
    const fs::path second = makeStagingFolder(parent, ".stage-");
    EXPECT_NE(first, second);
    for (const fs::path& folder : {first, second}) {
        EXPECT_EQ(folder.parent_path(), parent);
        EXPECT_TRUE(folder.filename().string().starts_with(".stage-")) << folder;
        EXPECT_EQ(folder.filename().string().size(), std::string(".stage-").size() + 6) << folder;
        EXPECT_TRUE(fs::is_empty(folder));
        struct stat info{};
        ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
    }
    EXPECT_EQ(errorOf([&] { makeStagingFolder(parent / "missing", ".stage-"); }), ENOENT);
}

TEST_F(Folders, MoveIntoPlaceNeverReplacesWhatIsThere) {
    const fs::path staged = parent / "staged";
    const fs::path destination = parent / "destination";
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

        moveIntoPlace(staged, destination);
        EXPECT_EQ(readFile(destination / "index.js"), "new") << c.what;
        EXPECT_FALSE(fs::exists(staged)) << c.what;
        fs::remove_all(destination);
    }
}

TEST_F(Folders, ExchangePlacesSwapsWhatTwoNamesHold) {
    writeFile(parent / "stage" / "new" / "index.js", "new");
    writeFile(parent / "old" / "index.js", "old");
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
    writeFile(temp.root() / "outside" / "keep", "outside");
    const fs::path plugin = parent / "plugin";
    writeFile(plugin / "index.js", "x");
    writeFile(plugin / "read-only" / "deep" / "kept.js", "kept");
    fs::create_directory_symlink(temp.root() / "outside", plugin / "link");
    fs::permissions(plugin / "read-only" / "deep", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(plugin / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
    fs::create_directory_symlink(temp.root() / "outside", parent / "linked");
    writeFile(parent / "file", "file");

    for (const char* name : {"plugin", "linked", "file"}) {
        removeWhole(parent / name, ".stage-");
        EXPECT_FALSE(fs::exists(fs::symlink_status(parent / name))) << name;
    }
    EXPECT_EQ(entries(), std::vector<fs::path>{});
    EXPECT_EQ(readFile(temp.root() / "outside" / "keep"), "outside");

    // An item that cannot be moved aside is left as it was, and so is its folder.
    EXPECT_EQ(errorOf([&] { removeWhole(parent / "missing", ".stage-"); }), ENOENT);
    EXPECT_EQ(entries(), std::vector<fs::path>{});
}

} // namespace
} // namespace plr
