// screenshot and annotate against a scripted gateway: the files they write, latest.txt, the
// journal, and their plain-text and JSON failures.
#include "tests/support/FakeGateway.hpp"
#include "tests/support/GatewayProcess.hpp"
#include "tests/support/PlrRunner.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <regex>
#include <sstream>

namespace plr::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// "PNG!" and a byte that is not ASCII, as the gateway would encode them.
const std::string pngBytes = std::string("\x89PNG!\xff", 6);
// The tests expect this data URL to be saved as the six pngBytes, so each successful save reports
// "bytes" 6.
const json capture = {{"dataUrl", "data:image/png;base64,iVBORyH/"}, {"width", 2}};

// Fixture for screenshot and annotate: a fresh temporary home and a scripted gateway on its
// socket. home is declared first because gateway is built from its socket path.
class Screenshots : public ::testing::Test {
protected:
    TempHome home;
    FakeGateway gateway{home.socketPath()};

    // Where plr refuses its folder, it saves the picture in /tmp: none of tab 42 stays there.
    void TearDown() override {
        // Fallback files land in /tmp, outside the temporary home, so tab 42's are removed here
        // even when a test fails midway.
        for (const auto& file : fallbackFiles(42)) fs::remove(file);
    }

    RunResult run(const std::vector<std::string>& args, const RunOptions& options = {}) {
        return runPlr(home, args, options);
    }
    // The default save folder the tests expect is tmp/plr/screenshots below this home's temporary
    // folder. latest.txt there names the last save.
    fs::path directory() const { return home.tmp() / "plr" / "screenshots"; }
    fs::path latest() const { return directory() / "latest.txt"; }
    // What plr saved of tab `tabId` in /tmp, where it goes when its own folder is unusable.
    static std::vector<fs::path> fallbackFiles(std::int64_t tabId) {
        // Matches only names starting "plr-screenshot-<id>-". The trailing dash means tab 42 does
        // not pick up tab 420's files.
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator("/tmp"))
            if (entry.path().filename().string().rfind("plr-screenshot-" + std::to_string(tabId) + "-", 0) == 0)
                files.push_back(entry.path());
        return files;
    }
    // The folders as plr makes them, ours alone.
    void makePrivateFolders() const {
        // The parent is made first, then screenshots. create_directory leaves an existing folder
        // alone, and chmod 0700 gives the owner-only mode plr accepts.
        for (const fs::path& folder : {directory().parent_path(), directory()}) {
            fs::create_directory(folder);
            ::chmod(folder.c_str(), 0700);
        }
    }
    // latest.txt as an earlier save would have left it.
    void writeLatest(const std::string& text) const {
        // Makes the private folders before the marker, so the marker sits where plr looks, in
        // folders plr accepts.
        makePrivateFolders();
        writeFile(latest(), text);
    }

    // While recording.json names tab 42 and a log, a successful screenshot of tab 42 appends one
    // step to that log. journal() reads the steps back.
    void startRecording() {
        writeFile(home.stateDir() / "recording.json", json{{"tabId", 42}, {"logPath", logPath().string()}}.dump());
    }
    fs::path logPath() const { return home.stateDir() / "recording-TEST.jsonl"; }
    // Parses the log one line at a time. A missing log gives an empty list, so tests can assert
    // that nothing was recorded even when no file exists.
    std::vector<json> journal() const {
        std::vector<json> steps;
        if (!fs::exists(logPath())) return steps;
        std::istringstream lines(readFile(logPath()));
        for (std::string line; std::getline(lines, line);) steps.push_back(json::parse(line));
        return steps;
    }
};

// lstat reports a link itself rather than its target. The mask keeps the permission and special
// bits, so 0700 means exactly owner-only.
mode_t modeOf(const fs::path& path) {
    struct stat info{};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The default save is named "42-<date>-<time>.png" in the default folder, and latest.txt holds its
// path. The journal gets a step with only op, since no out was given, and tmp/plr is made 0700.
TEST_F(Screenshots, DefaultPathLatestMarkerAndStep) {
    gateway.on("screenshot_tab", Reply::result(capture));
    startRecording();
    const RunResult result = run({"screenshot", "42"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(gateway.requests().back()["params"], json({{"tabId", 42}}));

    const json printed = json::parse(result.out);
    const std::string path = printed["path"];
    EXPECT_EQ(printed, json({{"bytes", 6}, {"path", path}}));
    // Dots in the folder path are escaped so the pattern matches them literally. "20" fixes the
    // first two digits of the year.
    EXPECT_TRUE(std::regex_match(path, std::regex(std::regex_replace(directory().string(), std::regex("[.]"), "\\.") +
                                                  "/42-20[0-9]{6}-[0-9]{6}\\.png")))
        << path;
    EXPECT_EQ(readFile(path), pngBytes);
    EXPECT_EQ(readFile(latest()), path);
    EXPECT_EQ(journal(), std::vector<json>{json({{"op", "screenshot"}})});
    EXPECT_EQ(modeOf(home.tmp() / "plr"), 0700u);

    // --latest ignores the tab and the other options, prints only the marker's path and sends
    // nothing: the gateway still holds one request.
    const RunResult shown = run({"screenshot", "--latest", "77", "--out", "x.png", "--x", "1"});
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(json::parse(shown.out), json({{"path", path}}));
    EXPECT_EQ(gateway.requests().size(), 1u);
}

// y 0.5 keeps its fraction while 0, 800 and 600 stay integers. The journal keeps out as typed,
// along with the clip.
TEST_F(Screenshots, ClipNeedsAllFourValuesAndIsCheckedAfterTheTab) {
    gateway.on("screenshot_tab", Reply::result(capture));
    startRecording();
    const RunResult clipped =
        run({"screenshot", "42", "--x", "0", "--y", "0.5", "--width", "800", "--height", "600", "--out", "c.png"});
    ASSERT_EQ(clipped.status, 0) << clipped.err;
    const json clip = {{"x", 0}, {"y", 0.5}, {"width", 800}, {"height", 600}};
    EXPECT_EQ(gateway.requests().back()["params"], json({{"tabId", 42}, {"clip", clip}}));
    EXPECT_EQ(journal().back(), json({{"op", "screenshot"}, {"out", "c.png"}, {"clip", clip}}));

    // Only two of the four values are given, so the command is refused with a plain-text line and
    // no second capture.
    const RunResult partial = run({"screenshot", "42", "--x", "10", "--y", "10"});
    EXPECT_EQ(partial.status, 1);
    EXPECT_EQ(partial.out, "");
    EXPECT_EQ(partial.err, "--x, --y, --width, --height are all required when clipping\n");
    EXPECT_EQ(gateway.count("screenshot_tab"), 1u);

    // With no tab and a partial clip, tab_required is reported, so the tab is checked before the
    // clip.
    const RunResult noTab = run({"screenshot", "--x", "10"});
    EXPECT_EQ(noTab.status, 1);
    EXPECT_EQ(json::parse(noTab.err)["error"], "tab_required");
}

// An out path with "~/" is expanded when printed and in latest.txt, but the journal keeps it as
// typed.
TEST_F(Screenshots, OutPathsTildeRelativeAndMissingDirectory) {
    gateway.on("screenshot_tab", Reply::result(capture));
    startRecording();
    const RunResult home_ = run({"screenshot", "42", "--out", "~/shot.png"});
    ASSERT_EQ(home_.status, 0) << home_.err;
    const std::string expanded = (home.home() / "shot.png").string();
    EXPECT_EQ(json::parse(home_.out)["path"], expanded);
    EXPECT_EQ(readFile(expanded), pngBytes);
    EXPECT_EQ(readFile(latest()), expanded);
    EXPECT_EQ(journal().back(), json({{"op", "screenshot"}, {"out", "~/shot.png"}}));

    // A relative out path is written relative to the working directory, and it is printed and
    // stored unchanged.
    RunOptions inWork;
    inWork.cwd = home.root();
    const RunResult relative = run({"screenshot", "42", "--out", "rel.png"}, inWork);
    ASSERT_EQ(relative.status, 0) << relative.err;
    EXPECT_EQ(json::parse(relative.out)["path"], "rel.png");
    EXPECT_EQ(readFile(home.root() / "rel.png"), pngBytes);
    EXPECT_EQ(readFile(latest()), "rel.png");

    // A folder that does not exist fails the save. latest.txt keeps the previous path, and the
    // journal stays at its two steps.
    const RunResult missing = run({"screenshot", "42", "--out", "/missing/dir/a.png"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err.rfind("Error: ", 0), 0u) << missing.err;
    EXPECT_EQ(readFile(latest()), "rel.png");
    EXPECT_EQ(journal().size(), 2u);
}

// The file name starts with the tab word when one is given ("T1-") and with "tab-<id>-" when a
// glob chose the tab. The single listed tab answers both lookups.
TEST_F(Screenshots, LabelsComeFromTheTabWordOrTheTabId) {
    gateway.on("list_tabs", Reply::result(json::array({{{"tabId", 414636456}, {"url", "https://a.example/"}, {"title", "A"}}})));
    gateway.on("screenshot_tab", Reply::result(capture));
    const RunResult byGlob = run({"screenshot", "--match-url", "*a.example*"});
    ASSERT_EQ(byGlob.status, 0) << byGlob.err;
    EXPECT_EQ(fs::path(json::parse(byGlob.out)["path"].get<std::string>()).filename().string().rfind("tab-414636456-", 0), 0u);
    const RunResult byRef = run({"screenshot", "T1"});
    ASSERT_EQ(byRef.status, 0) << byRef.err;
    EXPECT_EQ(fs::path(json::parse(byRef.out)["path"].get<std::string>()).filename().string().rfind("T1-", 0), 0u);
}

// Each reply below is refused with its own plain stderr line. None of them leaves a file, changes
// latest.txt or records a step.
TEST_F(Screenshots, UnusableResultsWriteNothing) {
    startRecording();
    writeLatest("before");
    struct Case {
        json result;
        std::string line;
    };
    // The cases are: no dataUrl, an array, a dataUrl that is not a string, a data URL with no
    // comma, base64 holding a newline, and seven base64 characters, which is not a multiple of
    // four.
    const std::vector<Case> cases = {
        {{{"width", 2}}, "unexpected response: {\"width\":2}\n"},
        {json::array({1}), "unexpected response: [1]\n"},
        {{{"dataUrl", 5}}, "unexpected response: {\"dataUrl\":5}\n"},
        {{{"dataUrl", "data:image/png;base64"}}, "invalid dataUrl\n"},
        {{{"dataUrl", "data:image/png;base64,iVBO\nRyH/"}}, "base64 decode failed\n"},
        {{{"dataUrl", "data:image/png;base64,iVBORyH"}}, "base64 decode failed\n"},
    };
    for (const auto& c : cases) {
        gateway.on("screenshot_tab", Reply::result(c.result));
        const RunResult result = run({"screenshot", "42", "--out", (home.root() / "bad.png").string()});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.line);
    }
    // A reply without a result is reported as "nil".
    gateway.on("screenshot_tab", Reply::json({{"id", "x"}}));
    EXPECT_EQ(run({"screenshot", "42"}).err, "unexpected response: nil\n");
    EXPECT_FALSE(fs::exists(home.root() / "bad.png"));
    EXPECT_EQ(readFile(latest()), "before");
    EXPECT_TRUE(journal().empty());
}

// An absent marker, or one with nothing usable once trimmed, gives the same not-found JSON, which
// also carries a userMessage.
TEST_F(Screenshots, LatestMarkerIsTrimmedAndMustNameSomething) {
    const std::string notFound = "{\n  \"error\" : \"latest_screenshot_not_found\",\n  \"message\" : \"No latest "
                                 "screenshot marker exists.\",\n  \"userMessage\" : \"まだスクリーンショットが保存されていません。"
                                 "先に `plr screenshot <tab>` を実行してください。\"\n}\n";
    RunResult result = run({"screenshot", "--latest"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, notFound);
    // Whitespace alone, three non-ASCII bytes, and text starting with a byte that is never valid
    // UTF-8 all count as no marker.
    for (const char* blank : {" \n\t", "\xe3\x80\x80", "\xff/x.png"}) {
        writeLatest(blank);
        result = run({"screenshot", "--latest"});
        EXPECT_EQ(result.status, 1) << blank;
        EXPECT_EQ(result.err, notFound);
    }
    // The spaces before the path and the newline after it are trimmed, and the printed JSON
    // escapes the slashes.
    writeLatest("  /some/where.png\n");
    result = run({"screenshot", "--latest"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "{\n  \"path\" : \"\\/some\\/where.png\"\n}\n");
    // Reading the marker never contacts the gateway.
    EXPECT_TRUE(gateway.requests().empty());

    // With nothing saved, --latest fails without creating the support directory.
    const TempHome bare;
    EXPECT_EQ(runPlr(bare, {"screenshot", "--latest"}).status, 1);
    EXPECT_FALSE(fs::exists(bare.supportDir()));
}

// A directory link at tmp/plr is refused by name. Nothing is written through it, whether for a
// save or for --latest.
TEST_F(Screenshots, ThePrivateDirectoryRefusesLinksAndOtherOwners) {
    gateway.on("screenshot_tab", Reply::result(capture));
    const fs::path mine = home.tmp() / "plr";
    const fs::path elsewhere = home.root() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, mine);
    RunResult result = run({"screenshot", "42"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Error: "), std::string::npos);
    EXPECT_NE(result.err.find(mine.string()), std::string::npos) << result.err;
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(run({"screenshot", "--latest"}).status, 1);

    // Open to others, it is refused as it is, with what to do; a mode that lets nobody else in
    // is put right.
    fs::remove(mine);
    // Rebuilt as a real folder, so that only its mode is tested next.
    fs::create_directory(mine);
    ::chmod(mine.c_str(), 0777);
    result = run({"screenshot", "42"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("Error: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find("rm -r " + mine.string()), std::string::npos) << result.err;
    // The refused folder keeps its 0777 mode; the error tells the user to remove it instead.
    EXPECT_EQ(modeOf(mine), 0777u);
    ::chmod(mine.c_str(), 0500);
    // Mode 0500 grants others nothing, so plr may set it to 0700 and save.
    result = run({"screenshot", "42"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(modeOf(mine), 0700u);

    if (::geteuid() == 0) {  // only root can hand the directory to someone else
        // A folder owned by uid 12345 is refused as another user's. It is handed back to root
        // afterwards so cleanup can remove it.
        ASSERT_EQ(::chown(mine.c_str(), 12345, 12345), 0);
        result = run({"screenshot", "42", "--out", (home.root() / "o.png").string()});
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find("owned by another user"), std::string::npos) << result.err;
        EXPECT_EQ(::chown(mine.c_str(), 0, 0), 0);
    }
}

// What another user may have put in our folders while one of them was open to everyone: a
// "screenshots" link into their folder, and links named like the next screenshot to a file of
// ours. The picture must never land in that file.
TEST_F(Screenshots, EntriesPlantedWhileAFolderWasOpenAreNeverWrittenThrough) {
    // Each case plants links to precious wherever a screenshot of tab 42 would be written. The
    // save must then fail, name the cause in its error, and leave precious reading "mine".
    gateway.on("screenshot_tab", Reply::result(capture));
    const fs::path mine = home.tmp() / "plr";
    const fs::path shots = mine / "screenshots";
    const fs::path theirs = home.root() / "theirs";
    const fs::path precious = home.home() / "precious";
    RunOptions utc;
    // The planted names use UTC timestamps, so plr runs with TZ UTC0 to stamp its names the same
    // way.
    utc.env["TZ"] = "UTC0";
    const auto folder = [](const fs::path& path, mode_t mode) {
        fs::create_directory(path);
        ::chmod(path.c_str(), mode);
    };
    // Every name the next two minutes' screenshots of tab 42 can have, as links to `precious`.
    const auto plantLinks = [&](const fs::path& in, bool hard = false) {
        const std::time_t now = std::time(nullptr);
        // The range runs from one second before now to 119 after, which covers the time between
        // planting and plr choosing its name: 121 names per case.
        for (std::time_t second = now - 1; second < now + 120; ++second) {
            std::tm utcTime{};
            ::gmtime_r(&second, &utcTime);
            char stamp[32];
            std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utcTime);
            const fs::path name = in / ("42-" + std::string(stamp) + ".png");
            // A hard link shares precious's data, so writing into it would change precious just as
            // writing through a symbolic link would.
            hard ? fs::create_hard_link(precious, name) : fs::create_symlink(precious, name);
        }
    };
    // Each case is a layout, the planting that makes it, and text the error must contain. That
    // text is an "rm -r" hint for a folder open to all, the screenshots path for a link, or the
    // "42-" name of a planted entry.
    const struct {
        const char* layout;
        std::function<void()> plant;
        std::string said;  // in the report
    } cases[] = {
        {"our folder open to all, screenshots a link to theirs",
         [&] {
             folder(mine, 0777);
             folder(theirs, 0777);
             plantLinks(theirs);
             fs::create_directory_symlink(theirs, shots);
         },
         "rm -r " + mine.string()},
        {"screenshots open to all",
         [&] {
             folder(mine, 0700);
             folder(shots, 0777);
             plantLinks(shots);
         },
         "rm -r " + shots.string()},
        {"screenshots a link to theirs, our folder narrowed since",
         [&] {
             folder(mine, 0700);
             folder(theirs, 0777);
             plantLinks(theirs);
             fs::create_directory_symlink(theirs, shots);
         },
         shots.string() + "]"},
        {"links left in screenshots, narrowed since",
         [&] {
             folder(mine, 0700);
             folder(shots, 0700);
             plantLinks(shots);
         },
         shots.string() + "/42-"},
        {"hard links left in screenshots, narrowed since",
         [&] {
             folder(mine, 0700);
             folder(shots, 0700);
             plantLinks(shots, true);
         },
         shots.string() + "/42-"},
    };
    for (const auto& c : cases) {
        // Every case starts from scratch: both trees are removed and precious is rewritten.
        fs::remove_all(mine);
        fs::remove_all(theirs);
        writeFile(precious, "mine");
        c.plant();
        const RunResult result = run({"screenshot", "42"}, utc);
        EXPECT_EQ(result.status, 1) << c.layout;
        EXPECT_EQ(result.out, "") << c.layout;
        EXPECT_EQ(result.err.rfind("Error: ", 0), 0u) << c.layout << ": " << result.err;
        EXPECT_NE(result.err.find(c.said), std::string::npos) << c.layout << ": " << result.err;
        EXPECT_EQ(readFile(precious), "mine") << c.layout;
    }
}

// A latest.txt that is a FIFO with no writer, a link, or a 1 MiB file is treated as absent. Each
// gives the not-found error and prints nothing.
TEST_F(Screenshots, ALatestMarkerThatIsNoSmallRegularFileNamesNothing) {
    const std::string notFound = "latest_screenshot_not_found";
    const fs::path elsewhere = home.root() / "elsewhere.txt";
    writeFile(elsewhere, "/some/where.png");
    const struct {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"a FIFO without a writer", [&] { ASSERT_EQ(::mkfifo(latest().c_str(), 0600), 0); }},
        {"a link to a file naming a path", [&] { fs::create_symlink(elsewhere, latest()); }},
        {"a sparse file of 1 MiB after a path",
         [&] {
             writeLatest("/some/where.png");
             // The file after the path is padded with zero bytes up to 1 << 20 = 1048576 bytes.
             fs::resize_file(latest(), 1 << 20);
         }},
    };
    for (const auto& c : cases) {
        // Each case gets fresh folders and no marker before its planting.
        makePrivateFolders();
        fs::remove(latest());
        c.plant();
        const RunResult result = run({"screenshot", "--latest"});
        EXPECT_EQ(result.status, 1) << c.what;
        EXPECT_TRUE(result.out.empty()) << c.what << ": " << result.out.size() << " bytes printed";
        EXPECT_NE(result.err.find("\"" + notFound + "\""), std::string::npos) << c.what << ": " << result.err;
    }
}

// The report names the cause once, in the system's words.
TEST_F(Screenshots, AFolderInTheWayIsReportedWithItsCauseOnce) {
    // Each case blocks tmp/plr or its screenshots folder with a file or a directory link. --latest
    // must fail, name the blocked path, and state the cause exactly once.
    const fs::path mine = home.tmp() / "plr";
    const fs::path elsewhere = home.root() / "elsewhere";
    fs::create_directory(elsewhere);
    const struct {
        fs::path blocked;
        bool link;  // else a file
        std::string cause;
    } cases[] = {
        {mine, false, "not a directory"},
        {mine, true, "symbolic link"},
        {mine / "screenshots", false, "not a directory"},
        {mine / "screenshots", true, "symbolic link"},
    };
    for (const auto& c : cases) {
        fs::remove_all(mine);
        makePrivateFolders();
        // remove_all takes away the folder just made, so the file or link can take its place.
        fs::remove_all(c.blocked);
        if (c.link) fs::create_directory_symlink(elsewhere, c.blocked);
        else writeFile(c.blocked, "");
        const RunResult result = run({"screenshot", "--latest"});
        EXPECT_EQ(result.status, 1) << c.blocked;
        EXPECT_EQ(result.err.rfind("Error: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(c.blocked.string()), std::string::npos) << result.err;
        std::string lower = result.err;
        // The text is lower-cased because the system's wording may start with a capital.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
        std::size_t said = 0;
        // Counts each place the cause appears; more than one means it was repeated.
        for (auto at = lower.find(c.cause); at != std::string::npos; at = lower.find(c.cause, at + 1)) ++said;
        EXPECT_EQ(said, 1u) << result.err;
    }
    // No case wrote through a link into elsewhere.
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// TMPDIR names a regular file, so the default folder cannot be made. The picture is written to
// /tmp as "plr-screenshot-<tab>-..." with mode 0600, and the command still fails.
TEST_F(Screenshots, FallbackNameWhenTheScreenshotDirectoryCannotBeMade) {
    if (const char* wrapper = std::getenv("PLR_TEST_WRAPPER"); wrapper && *wrapper)
        GTEST_SKIP() << "a wrapper such as valgrind needs a usable TMPDIR itself";
    gateway.on("screenshot_tab", Reply::result(capture));
    const fs::path blocked = home.root() / "file";
    writeFile(blocked, "");
    RunOptions options;
    options.env["TMPDIR"] = blocked.string();
    // One tab id per process, such as 900001234 for pid 1234, keeps the fallback names of parallel
    // runs apart.
    const std::int64_t tabId = 900000000 + ::getpid();
    const RunResult result = run({"screenshot", std::to_string(tabId)}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("Error: ", 0), 0u) << result.err;
    bool found = false;
    for (const auto& file : fallbackFiles(tabId)) {
        found = readFile(file) == pngBytes;
        EXPECT_EQ(modeOf(file), 0600u);
        fs::remove(file);
    }
    EXPECT_TRUE(found);
}

// Names in /tmp taken before the fallback write, for every second in which it can happen.
class PlantedFallbackNames {
public:
    // Takes one name per second for 120 seconds from now, "/tmp/<prefix><seconds since the
    // epoch>.png", the form the fallback names are expected to have.
    PlantedFallbackNames(const std::string& prefix, const std::function<void(const fs::path&)>& plant) {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const auto first = std::chrono::duration_cast<std::chrono::seconds>(now).count();
        for (auto second = first; second < first + 120; ++second) {
            paths_.push_back("/tmp/" + prefix + std::to_string(second) + ".png");
            plant(paths_.back());
        }
    }
    // unlink removes each kind planted here, whether file, FIFO or link, without following a link.
    ~PlantedFallbackNames() {
        for (const auto& path : paths_) ::unlink(path.c_str());
    }
    // Copying is deleted so that only one object unlinks the names.
    PlantedFallbackNames(const PlantedFallbackNames&) = delete;
    PlantedFallbackNames& operator=(const PlantedFallbackNames&) = delete;
    const std::vector<fs::path>& paths() const { return paths_; }

private:
    std::vector<fs::path> paths_;
};

// As root, every name the fallback could use is first taken by another user's 0666 file, a FIFO,
// or a link to target. plr must fail and leave each planted name in place; the other user's files
// must still read "theirs" and target must still read "kept".
TEST_F(Screenshots, FallbackFilesArePrivateAndNeverAnotherUsersName) {
    if (const char* wrapper = std::getenv("PLR_TEST_WRAPPER"); wrapper && *wrapper)
        GTEST_SKIP() << "a wrapper such as valgrind needs a usable TMPDIR itself";
    if (::geteuid() != 0) GTEST_SKIP() << "planting another user's file in /tmp needs root";
    gateway.on("screenshot_tab", Reply::result(capture));
    const fs::path blocked = home.root() / "file";
    writeFile(blocked, "");
    RunOptions options;
    options.env["TMPDIR"] = blocked.string();
    const fs::path target = home.root() / "target";
    writeFile(target, "kept");

    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;
    };
    const std::vector<Case> cases = {
        {"a file of another user", [](const fs::path& path) {
             writeFile(path, "theirs");
             ::chmod(path.c_str(), 0666);
             ASSERT_EQ(::chown(path.c_str(), 12345, 12345), 0);
         }},
        {"a FIFO", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }},
        {"a link", [&](const fs::path& path) { fs::create_symlink(target, path); }},
    };
    // Three tab ids per process. With pid 100 they are 910000300, 910000301 and 910000302, which
    // no other pid can produce.
    const std::int64_t tabBase = 910000000 + 3 * static_cast<std::int64_t>(::getpid());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string tab = std::to_string(tabBase + static_cast<std::int64_t>(i));
        // The planted names live until the end of this iteration, when the destructor unlinks
        // them.
        const PlantedFallbackNames planted("plr-screenshot-" + tab + "-", cases[i].plant);
        const RunResult result = run({"screenshot", tab}, options);
        EXPECT_EQ(result.status, 1) << cases[i].what;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind("Error: ", 0), 0u) << cases[i].what << ": " << result.err;
        for (const auto& path : planted.paths()) {
            struct stat info{};
            // Each planted name must still exist, as planted.
            ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
            // Only the first case plants regular files; lstat does not report a FIFO or a link as
            // regular.
            if (S_ISREG(info.st_mode)) {
                EXPECT_EQ(readFile(path), "theirs") << path;
            }
        }
    }
    EXPECT_EQ(readFile(target), "kept");
}

// plr run under another uid (one no other test uses: derived from this process's id), so that
// its /tmp/plr-<uid> is this test's alone.
class PerUserTemporaryFolder : public ::testing::Test {
protected:
    // Runs only as root, and only with a plr copy the other uid can execute. The folder is cleared
    // in case an earlier run left it behind.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "running plr under another uid needs root";
        if (!reachablePlr.unreachable().empty()) GTEST_SKIP() << reachablePlr.unreachable();
        fs::remove_all(folder());
    }
    void TearDown() override { fs::remove_all(folder()); }

    // For example, pid 1234 gives uid 3001234 and the folder /tmp/plr-3001234.
    uid_t uid() const { return 3000000 + static_cast<uid_t>(::getpid()); }
    fs::path folder() const { return "/tmp/plr-" + std::to_string(uid()); }

    // `tmpdir` "unset" runs plr without TMPDIR, anything else with that value.
    RunResult runAsUser(const std::vector<std::string>& args, const std::string& tmpdir = "unset") {
        const std::string id = std::to_string(uid());
        // setpriv sets the real and effective uid and gid to that id and clears the extra groups.
        // env then removes or sets TMPDIR before starting plr.
        std::vector<std::string> command = {"--reuid", id, "--regid", id, "--clear-groups", "env"};
        if (tmpdir == "unset") command.insert(command.end(), {"-u", "TMPDIR"});
        else command.push_back("TMPDIR=" + tmpdir);
        command.push_back(reachablePlr.program());
        command.insert(command.end(), args.begin(), args.end());
        RunOptions options;
        // The working directory is "/", which the other uid can enter.
        options.cwd = "/";
        return runProgram("setpriv", command, home, options);
    }

    TempHome home;
    const CopyForOtherUsers reachablePlr;
};

// With TMPDIR unset or empty, even a --latest that finds nothing creates /tmp/plr-<uid>. It is
// made a 0700 directory owned by that uid, with a screenshots folder, and a marker placed there is
// read afterwards.
TEST_F(PerUserTemporaryFolder, WithoutTmpdirTheFolderCarriesTheUid) {
    for (const std::string tmpdir : {"unset", ""}) {
        fs::remove_all(folder());
        const RunResult none = runAsUser({"screenshot", "--latest"}, tmpdir);
        EXPECT_EQ(none.status, 1) << tmpdir;
        EXPECT_EQ(json::parse(none.err)["error"], "latest_screenshot_not_found") << none.err;
        struct stat info{};
        ASSERT_EQ(::lstat(folder().c_str(), &info), 0) << tmpdir;
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        EXPECT_EQ(info.st_uid, uid());
        EXPECT_TRUE(fs::is_directory(folder() / "screenshots"));

        writeFile(folder() / "screenshots" / "latest.txt", "/somewhere/shot.png");
        const RunResult shown = runAsUser({"screenshot", "--latest"}, tmpdir);
        EXPECT_EQ(shown.status, 0) << shown.err;
        EXPECT_EQ(json::parse(shown.out), json({{"path", "/somewhere/shot.png"}}));
    }
}

// A link at /tmp/plr-<uid> is refused even when its target belongs to the uid, and nothing is
// written into that target.
TEST_F(PerUserTemporaryFolder, ALinkOrAnotherUsersFolderIsRefused) {
    const fs::path elsewhere = home.root() / "elsewhere";
    fs::create_directories(elsewhere);
    ASSERT_EQ(::chown(elsewhere.c_str(), uid(), uid()), 0);
    fs::create_directory_symlink(elsewhere, folder());
    RunResult result = runAsUser({"screenshot", "--latest"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("Error: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(folder().string()), std::string::npos) << result.err;
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // A real folder owned by uid+1 is refused as another user's, and plr creates nothing inside
    // it.
    fs::remove(folder());
    fs::create_directory(folder());
    ASSERT_EQ(::chown(folder().c_str(), uid() + 1, uid() + 1), 0);
    result = runAsUser({"screenshot", "--latest"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("owned by another user"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(folder() / "screenshots"));
}

// A folder that its owner opened to everyone holds what anyone put in it: it is refused until
// removed, and then made afresh.
TEST_F(PerUserTemporaryFolder, AFolderOpenedToOthersIsRefusedUntilRemoved) {
    // The first run creates the folder. Root then opens it to all and plants a marker in a new
    // screenshots folder.
    ASSERT_EQ(runAsUser({"screenshot", "--latest"}).status, 1);
    ASSERT_EQ(::chmod(folder().c_str(), 0777), 0);
    fs::remove_all(folder() / "screenshots");
    writeFile(folder() / "screenshots" / "latest.txt", "/planted.png");  // by root, another user
    RunResult result = runAsUser({"screenshot", "--latest"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("Error: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find("rm -r " + folder().string()), std::string::npos) << result.err;
    // The refusal is a single line carrying the "rm -r" hint.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;

    // Once the folder is removed it is made afresh, and the planted marker is gone with it.
    fs::remove_all(folder());
    result = runAsUser({"screenshot", "--latest"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(json::parse(result.err)["error"], "latest_screenshot_not_found") << result.err;
}

// A relative TMPDIR is resolved against the working directory, so the picture lands in
// root/relative-tmp and the printed path is absolute.
TEST_F(Screenshots, ARelativeTmpdirIsMadeAbsolute) {
    gateway.on("screenshot_tab", Reply::result(capture));
    RunOptions inRoot;
    inRoot.cwd = home.root();
    inRoot.env["TMPDIR"] = "relative-tmp";
    // Made here, not by plr, so that a wrapper such as valgrind finds its temporary folder too.
    fs::create_directory(home.root() / "relative-tmp");
    const RunResult result = run({"screenshot", "42"}, inRoot);
    ASSERT_EQ(result.status, 0) << result.err;
    const fs::path path = json::parse(result.out)["path"].get<std::string>();
    EXPECT_EQ(path.parent_path(), home.root() / "relative-tmp" / "plr" / "screenshots");
    EXPECT_EQ(readFile(path), pngBytes);

    RunOptions elsewhere;
    elsewhere.cwd = home.home();
    elsewhere.env["TMPDIR"] = (home.root() / "relative-tmp").string();
    // From another directory, with TMPDIR given as an absolute path, --latest finds the same path,
    // so the marker holds an absolute path.
    const RunResult latest = run({"screenshot", "--latest"}, elsewhere);
    EXPECT_EQ(json::parse(latest.out), json({{"path", path.string()}}));
}

// The TMPDIR text is printed and kept in latest.txt below the folder it names: without repeated
// separators, "." components or a trailing "/" (a ".." stays, as a link before it decides
// where it leads).
TEST_F(Screenshots, TmpdirIsNormalisedInPathsAndTheMarker) {
    gateway.on("screenshot_tab", Reply::result(capture));
    const std::string root = home.root().string();
    const std::string shots = (home.tmp() / "plr" / "screenshots").string();
    const struct {
        std::string tmpdir;
        std::string directory;
    } cases[] = {
        {root + "/tmp///", shots},
        {root + "/tmp/", shots},
        {root + "//tmp", shots},
        {root + "/./tmp/.", shots},
        {"tmp//", shots},  // relative to the working directory, the root
        {root + "/home/../tmp//", root + "/home/../tmp/plr/screenshots"},
    };
    // Each TMPDIR spelling must give the expected folder, and latest.txt must hold exactly the
    // printed path.
    for (const auto& c : cases) {
        RunOptions options;
        options.env["TMPDIR"] = c.tmpdir;
        const RunResult result = run({"screenshot", "42"}, options);
        ASSERT_EQ(result.status, 0) << c.tmpdir << ": " << result.err;
        const std::string path = json::parse(result.out)["path"];
        EXPECT_EQ(fs::path(path).parent_path().string(), c.directory) << c.tmpdir;
        EXPECT_EQ(readFile(latest()), path) << c.tmpdir;
    }
}

// Uses the same home, gateway and helpers as Screenshots, grouped for the annotate command.
class Annotations : public Screenshots {};

// The checks run in this order: an incomplete region first, then more than one mode, then a
// comment without a selector or region. An empty --selector or --comment still counts as given.
TEST_F(Annotations, OptionRulesAreCheckedInOrderBeforeAnything) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string region = "--x, --y, --width, and --height are all required for a region annotation.";
    const std::string mode = "Pass at most one of --start, --stop, --clear, --selector, or region coordinates.";
    const std::string comment = "--comment requires --selector or --x/--y/--width/--height.";
    const std::vector<Case> cases = {
        {{"--x", "1", "--start", "--comment", "c"}, region},
        {{"--start", "--stop"}, mode},
        {{"--start", "--comment", "c"}, comment},
        {{"--selector", "s", "--x", "1", "--y", "2", "--width", "3", "--height", "4"}, mode},
        {{"--selector", "", "--clear"}, mode},
        {{"--comment", ""}, comment},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"annotate", "t9"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult result = run(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(json::parse(result.err), json({{"error", "bad_params"}, {"message", c.message}}));
    }
    // None of the refusals reached the gateway.
    EXPECT_TRUE(gateway.requests().empty());

    // Nothing is touched: without a gateway even the support directory stays absent.
    const TempHome bare;
    EXPECT_EQ(runPlr(bare, {"annotate", "42", "--start", "--clear"}).status, 1);
    EXPECT_FALSE(fs::exists(bare.supportDir()));
}

// Each option set becomes one annotate_tab action with tabId 42. No option means list, and a
// complete region with a comment is add_region, with y kept as 2.5.
TEST_F(Annotations, ActionsAndTheirParameters) {
    gateway.on("annotate_tab", Reply::result({{"enabled", true}, {"count", 0}}));
    struct Case {
        std::vector<std::string> args;
        json params;
    };
    const std::vector<Case> cases = {
        {{}, {{"action", "list"}}},
        {{"--start", "--out", "ignored.png"}, {{"action", "start"}}},
        {{"--stop"}, {{"action", "stop"}}},
        {{"--clear"}, {{"action", "clear"}}},
        {{"--selector", "s", "--comment", "c"}, {{"action", "add_selector"}, {"selector", "s"}, {"comment", "c"}}},
        {{"--x", "1", "--y", "2.5", "--width", "3", "--height", "4", "--comment", "c"},
         {{"action", "add_region"}, {"x", 1}, {"y", 2.5}, {"width", 3}, {"height", 4}, {"comment", "c"}}},
    };
    // Recording is on, to show that annotate records no step.
    startRecording();
    for (const auto& c : cases) {
        std::vector<std::string> args = {"annotate", "42"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult result = run(args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "{\n  \"count\" : 0,\n  \"enabled\" : true\n}\n");
        json params = c.params;
        params["tabId"] = 42;
        EXPECT_EQ(gateway.requests().back()["params"], params);
    }
    EXPECT_EQ(gateway.count("screenshot_tab"), 0u);
    EXPECT_TRUE(journal().empty());
    // --out is ignored for --start: no file is written and no screenshot is taken.
    EXPECT_FALSE(fs::exists(home.root() / "ignored.png"));

    // The text format summarises the mode and the count in one line.
    const RunResult text = run({"annotate", "42", "--format", "text"});
    EXPECT_EQ(text.out, "annotation mode: on, 0 annotations\n");
    const RunResult xml = run({"annotate", "42", "--clear", "--format", "xml"});
    EXPECT_EQ(xml.status, 1);
    EXPECT_EQ(xml.err, "{\n  \"error\" : \"bad_format\",\n  \"message\" : \"--format must be json or text\"\n}\n");
    // The xml run still sent its "clear", so the format is refused only after the action has been
    // sent.
    EXPECT_EQ(gateway.requests().back()["params"]["action"], "clear");
}

// When the last annotation returned is of kind screenshot with a viewportRect, plr captures that
// rectangle, not the typed --x/--y/--width/--height, and sends the missing height as 0. It saves
// the picture to --out and puts path and bytes in place of the gateway's "screenshot" field.
TEST_F(Annotations, ARegionThatCameBackAsAScreenshotIsSaved) {
    const json rect = {{"x", 5}, {"y", 6.5}, {"width", 30}};
    const json annotated = {{"enabled", false},
                            {"count", 2},
                            {"screenshot", "gateway's own"},
                            {"annotations", {{{"kind", "dom"}}, {{"kind", "screenshot"}, {"viewportRect", rect}}}}};
    gateway.on("annotate_tab", Reply::result(annotated));
    gateway.on("screenshot_tab", Reply::result(capture));
    const std::vector<std::string> regionArgs = {"annotate", "42", "--x", "1", "--y", "2", "--width", "3",
                                                 "--height", "4", "--out", "~/region.png"};
    const RunResult result = run(regionArgs);
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string saved = (home.home() / "region.png").string();
    json expected = annotated;
    expected["screenshot"] = {{"path", saved}, {"bytes", 6}};
    EXPECT_EQ(json::parse(result.out), expected);
    EXPECT_EQ(gateway.requests().back()["params"],
              json({{"tabId", 42}, {"clip", {{"x", 5}, {"y", 6.5}, {"width", 30}, {"height", 0}}}}));
    EXPECT_EQ(readFile(saved), pngBytes);
    EXPECT_EQ(readFile(latest()), saved);

    // A last annotation of another kind, or without a rectangle, saves nothing.
    for (const json& last : {json{{"kind", "dom"}, {"viewportRect", rect}}, json{{"kind", "screenshot"}}}) {
        // The last annotation is replaced first by a dom one with a rectangle, then by a
        // screenshot one without. Both runs print the reply unchanged and capture nothing.
        json other = annotated;
        other["annotations"][1] = last;
        gateway.on("annotate_tab", Reply::result(other));
        const RunResult unchanged = run(regionArgs);
        EXPECT_EQ(unchanged.status, 0);
        EXPECT_EQ(json::parse(unchanged.out), other);
    }
    // Only the first run captured a screenshot.
    EXPECT_EQ(gateway.count("screenshot_tab"), 1u);

    gateway.on("annotate_tab", Reply::result(annotated));
    // A capture plr cannot decode ends the annotate run with the saver's plain line and nothing on
    // stdout.
    gateway.on("screenshot_tab", Reply::result({{"dataUrl", "nocomma"}}));
    const RunResult failed = run(regionArgs);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, "invalid dataUrl\n");
}

// The whole road against the stand-in gateway and its demo scenario.
TEST(AnnotateWithStandInGateway, AddListSaveAndClear) {
    const TempHome home;
    // Starts a gateway process with the demo scenario from the source tree, listening on this
    // home's socket.
    GatewayProcess gateway(home, {"--scenario", std::string(PLR_SOURCE_DIR) + "/gateway/scenarios/demo.json"},
                           home.socketPath());
    // Every plr call must succeed; it returns stdout for parsing.
    auto plr = [&](const std::vector<std::string>& args) {
        const RunResult result = runPlr(home, args);
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    };
    plr({"annotate", "t1", "--start"});
    // Kept for the numeric tab id that "read" uses below.
    const json tabs = json::parse(plr({"tabs", "--compact"}));
    // The first element described in t1 gives a real selector for add_selector.
    const std::string selector = json::parse(plr({"describe", "t1"}))["elements"][0]["selector"];
    plr({"annotate", "t1", "--selector", selector, "--comment", "first"});
    const json region = json::parse(plr({"annotate", "t1", "--x", "1", "--y", "1", "--width", "4", "--height", "3",
                                         "--out", "~/region.png"}));
    EXPECT_EQ(region["annotations"].back()["kind"], "screenshot");  // the corner holds no element
    EXPECT_EQ(region["screenshot"]["path"], (home.home() / "region.png").string());
    // Bytes 1 to 3 of a PNG file read "PNG".
    EXPECT_EQ(readFile(home.home() / "region.png").substr(1, 3), "PNG");
    // There are now two annotations, the first being the dom one added by selector.
    EXPECT_EQ(plr({"annotate", "t1", "--format", "text"}).rfind("annotation mode: on, 2 annotations\n[1] dom ", 0), 0u);
    plr({"annotate", "t1", "--clear"});
    // After clear and stop, the mode is off with no annotations.
    EXPECT_EQ(plr({"annotate", "t1", "--stop", "--format", "text"}), "annotation mode: off, 0 annotations\n");

    // A clipped screenshot through the same gateway also yields a PNG.
    const json shot = json::parse(plr({"screenshot", "t1", "--x", "0", "--y", "0", "--width", "40", "--height", "20"}));
    EXPECT_EQ(readFile(shot["path"].get<std::string>()).substr(1, 3), "PNG");
    EXPECT_FALSE(plr({"read", tabs[0]["tabId"].dump(), "--as-markdown", "--format", "markdown"}).empty());
    EXPECT_EQ(plr({"table", "t1", "--format", "markdown"}).rfind("| ", 0), 0u);
}

// Files of the user's beside latest.txt, named as a temporary of another process might be, stay
// untouched: plr sweeps only what it names itself.
TEST_F(Screenshots, TheUsersFilesBesideTheMarkerAreNeverSwept) {
    // The output streams are flushed before fork, so the child starts with no pending output from
    // the test.
    std::fflush(nullptr);
    // A child that exits at once and is then reaped leaves the id of a process that no longer
    // runs.
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    gateway.on("screenshot_tab", Reply::result(capture));
    makePrivateFolders();
    // One name uses an arbitrary pid and one the dead child's pid, both shaped like
    // ".latest.txt.<pid>.<suffix>".
    const std::vector<std::string> names = {".latest.txt.4242.mine01", ".latest.txt." + std::to_string(gone) + ".mine01"};
    for (const std::string& name : names) writeFile(directory() / name, "the user's " + name);
    const RunResult result = run({"screenshot", "42"});
    ASSERT_EQ(result.status, 0) << result.err;
    // The marker is updated, while both files beside it keep their content.
    EXPECT_EQ(readFile(latest()), json::parse(result.out)["path"].get<std::string>());
    for (const std::string& name : names) {
        ASSERT_TRUE(fs::exists(directory() / name)) << name << " was removed";
        EXPECT_EQ(readFile(directory() / name), "the user's " + name);
    }
}

} // namespace
} // namespace plr::test
