// The file at record's --out as users meet it: theirs or another user's, shared through a group
// or a second name, behind a link, in a sticky folder, on a full disk. The flow is written into
// whatever the kernel opens there, in place, and only where the kernel lets the recorder write.
#include "tests/e2e/BackgroundPlr.hpp"
#include "tests/support/PlrRunner.hpp"
#include "tests/support/Sanitizers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plr::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string oldFlow = "{\"steps\":[{\"op\":\"click\",\"selector\":\"#old\"}]}\n";
const std::string step = "{\"op\":\"click\",\"selector\":\"#new\"}";

std::string startLines(const std::string& out) {
    return "recording tab 5 -> " + out + "\nRun PLR commands in another terminal/agent. Press Ctrl+C here to stop.\n";
}

void appendText(const fs::path& path, const std::string& text) {
    std::ofstream stream(path, std::ios::app | std::ios::binary);
    stream << text;
}

// The pid that a launching shell wrote into `pidFile` for the plr it started; 0 when none came
// within 30 seconds.
pid_t pidWrittenTo(const fs::path& pidFile) {
    pid_t pid = 0;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         pid <= 0 && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(10)))
        std::ifstream(pidFile) >> pid;
    return pid;
}

int sysctlValue(const char* name) {
    std::ifstream in(std::string("/proc/sys/fs/") + name);
    int value = -1;
    in >> value;
    return value;
}

// What identifies a file for its users: the inode and who may use it how.
struct Identity {
    ino_t inode;
    uid_t owner;
    gid_t group;
    mode_t mode;
    nlink_t links;
    bool operator==(const Identity&) const = default;
};

Identity identityOf(const fs::path& path) {
    struct stat info{};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return {info.st_ino, info.st_uid, info.st_gid, info.st_mode & 07777, info.st_nlink};
}

std::ostream& operator<<(std::ostream& out, const Identity& id) {
    return out << "inode " << id.inode << ", owner " << id.owner << ", group " << id.group << ", mode 0" << std::oct
               << id.mode << std::dec << ", " << id.links << " links";
}

void own(const fs::path& path, uid_t uid, gid_t gid) {
    ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
}

// One file at --out: made by `make`, which returns the file that the flow lands in (the target
// of a link at `out`, say); `refusal` is the kernel's word when the recorder may not write it.
struct Row {
    std::string what;
    std::function<fs::path()> make;
    fs::path out;
    std::string refusal;
    std::vector<fs::path> otherNames;  // names that must show the new flow too
};

// The recorder is this user or, under root, a uid of its own (permission bits bind it) that
// owns the home and "ours"; "another user" exists only under root. Beside "ours" lies "shared",
// a sticky folder open to all as /tmp is.
class FlowAtOut : public ::testing::Test {
protected:
    void SetUp() override {
        root = ::geteuid() == 0;
        if (root) {
            const uid_t base = 3600000 + static_cast<uid_t>(::getpid() % 100000) * 4;
            recorder = base;
            other = base + 1;
            recorderGroup = base;
            sharedGroup = base + 2;
            copy.emplace();
            if (!copy->unreachable().empty()) GTEST_SKIP() << copy->unreachable();
        } else {
            recorder = ::getuid();
            recorderGroup = ::getgid();
            const int count = ::getgroups(0, nullptr);
            std::vector<gid_t> groups(static_cast<std::size_t>(std::max(count, 0)));
            if (count > 0 && ::getgroups(count, groups.data()) == count)
                for (const gid_t group : groups)
                    if (group != recorderGroup) sharedGroup = group;
        }
        fs::create_directories(ours);
        fs::create_directories(shared);
        if (root) {
            own(home.root(), recorder, recorderGroup);
            for (const auto& entry : fs::recursive_directory_iterator(home.root()))
                own(entry.path(), recorder, recorderGroup);
            own(shared, 0, 0);
        }
        fs::permissions(shared, fs::perms(01777));
    }

    // Records into `out` as the recorder, one step journalled, and stops with SIGINT.
    RunResult record(const std::string& out) {
        fs::remove(statePath());  // what the failed stop of the row before kept would refuse this one
        std::vector<std::string> launcher;
        if (root) {
            const std::string id = std::to_string(recorder);
            launcher = {"setpriv", "--reuid", id, "--regid", std::to_string(recorderGroup),
                        "--groups", std::to_string(*sharedGroup), "/bin/sh", "-c",
                        "exec '" + copy->program().string() + "' \"$@\""};
        }
        BackgroundPlr plr(home, {"record", "5", "--out", out}, {}, launcher);
        EXPECT_EQ(plr.waitForLines(2), startLines(out));
        log = json::parse(readFile(statePath()))["logPath"].get<std::string>();
        appendText(log, step + "\n");
        plr.sendSignal(SIGINT);
        return plr.finish();
    }

    fs::path statePath() const { return home.stateDir() / "recording.json"; }

    static void expectNewFlow(const fs::path& path) {
        if (!fs::exists(path)) {
            ADD_FAILURE() << "no flow at " << path;
            return;
        }
        const json flow = json::parse(readFile(path), nullptr, false);
        ASSERT_TRUE(flow.is_object()) << path << " holds no JSON object";
        EXPECT_EQ(flow["steps"], json::array({json::parse(step)})) << path;
        EXPECT_EQ(flow["tabId"], 5) << path;
    }

    void expectWrittenInPlace(const RunResult& result, const fs::path& file, const Identity& before) {
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        expectNewFlow(file);
        EXPECT_EQ(identityOf(file), before);
        EXPECT_FALSE(fs::exists(statePath()));
    }

    void expectRefused(const RunResult& result, const std::string& out, const std::string& reason,
                       const fs::path& file, const Identity& before) {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err,
                  "Error: Cannot write " + out + ": " + reason + " (the steps are kept in " + log.string() + ")\n");
        EXPECT_EQ(readFile(file), oldFlow);
        EXPECT_EQ(identityOf(file), before);
        EXPECT_TRUE(fs::exists(statePath()));
        EXPECT_TRUE(fs::exists(log) && readFile(log) == step + "\n") << "the log is not kept";
    }

    // Nothing but `names` in `folder`: no file was made beside.
    static void expectOnly(const fs::path& folder, std::set<std::string> names) {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder)) found.insert(entry.path().filename().string());
        EXPECT_EQ(found, names) << folder;
    }

    void check(const Row& row);

    TempHome home;
    std::optional<CopyForOtherUsers> copy;
    bool root = false;
    uid_t recorder = 0;
    uid_t other = 0;
    gid_t recorderGroup = 0;
    std::optional<gid_t> sharedGroup;
    fs::path ours = home.root() / "ours";
    fs::path shared = home.root() / "shared";
    fs::path log;
};

void FlowAtOut::check(const Row& row) {
    SCOPED_TRACE(row.what);
    const fs::path file = row.make();
    const bool existed = fs::exists(file);
    const Identity before = existed ? identityOf(file) : Identity{};
    const RunResult result = record(row.out.string());
    if (!row.refusal.empty()) {
        expectRefused(result, row.out.string(), row.refusal, file, before);
        return;
    }
    if (!existed) {
        // Made as any new file of the recorder's.
        EXPECT_EQ(result.status, 0) << result.err;
        expectNewFlow(file);
        const mode_t mask = ::umask(0);
        ::umask(mask);
        EXPECT_EQ(identityOf(file).mode, 0666 & ~mask);
        EXPECT_EQ(identityOf(file).owner, recorder);
        return;
    }
    expectWrittenInPlace(result, file, before);
    for (const fs::path& name : row.otherNames) {
        expectNewFlow(name);
        EXPECT_EQ(identityOf(name), before);
    }
}

// The recorder's own files: one it may not write is not replaced, and one it writes stays the
// file that its other names share.
TEST_F(FlowAtOut, TheRecordersOwnFiles) {
    const auto ownFile = [&](const fs::path& path, mode_t mode) {
        writeFile(path, oldFlow);
        if (root) own(path, recorder, recorderGroup);
        fs::permissions(path, fs::perms(mode));
        return path;
    };
    std::vector<Row> rows = {
        // As permission bits bind an ordinary user.
        {"mode 0444", [&] { return ownFile(ours / "read-only.json", 0444); }, ours / "read-only.json",
         "Permission denied", {}},
        {"a second hard link",
         [&] {
             ownFile(ours / "first.json", 0644);
             fs::create_hard_link(ours / "first.json", ours / "second.json");
             return ours / "first.json";
         },
         ours / "first.json", "", {ours / "second.json"}},
    };
    // The longest names a folder takes, and one beyond.
    for (const std::size_t length : {248u, 255u}) {
        const fs::path name = ours / (std::string(length - 5, 'n') + ".json");
        rows.push_back({"a new file with a name of " + std::to_string(length) + " bytes", [name] { return name; }, name, "", {}});
    }
    const std::set<std::string> names = {"read-only.json", "first.json", "second.json",
                                         std::string(243, 'n') + ".json", std::string(250, 'n') + ".json"};
    for (const Row& row : rows) check(row);
    expectOnly(ours, names);

    const RunResult tooLong = record((ours / (std::string(256, 'n'))).string());
    EXPECT_EQ(tooLong.status, 1);
    EXPECT_NE(tooLong.err.find(": File name too long (the steps are kept in "), std::string::npos) << tooLong.err;
}

// A file that the recorder may write only through a second group of its: written in place,
// the group kept.
TEST_F(FlowAtOut, AFileOfTheRecordersSecondGroup) {
    if (!sharedGroup) GTEST_SKIP() << "this user belongs to no second group";
    check({"a file of the recorder's second group, mode 0660",
           [&] {
               writeFile(ours / "group.json", oldFlow);
               own(ours / "group.json", recorder, *sharedGroup);
               fs::permissions(ours / "group.json", fs::perms(0660));
               return ours / "group.json";
           },
           ours / "group.json", "", {}});
    expectOnly(ours, {"group.json"});
}

// Another user's files, which only root can make: written where their mode lets the recorder
// write them, their owner kept; opened as the kernel opens them, with its protections of
// sticky folders.
TEST_F(FlowAtOut, AnotherUsersFiles) {
    if (!root) GTEST_SKIP() << "files of another user need root to make";
    const auto theirs = [&](const fs::path& path) {
        writeFile(path, oldFlow);
        own(path, other, other);
        fs::permissions(path, fs::perms(0666));
        return path;
    };
    std::vector<Row> rows = {
        {"another user's file, mode 0666, in the recorder's folder", [&] { return theirs(ours / "theirs.json"); },
         ours / "theirs.json", "", {}},
        // With fs.protected_regular set the kernel refuses O_CREAT opens of another user's file in
        // a sticky folder open to all: the stop then fails as the kernel says.
        {"another user's file, mode 0666, in a sticky folder", [&] { return theirs(shared / "theirs.json"); },
         shared / "theirs.json", sysctlValue("protected_regular") == 0 ? "" : "Permission denied", {}},
    };
    for (const Row& row : rows) check(row);
    for (const fs::path& file : {ours / "theirs.json", shared / "theirs.json"}) EXPECT_EQ(identityOf(file).owner, other);
}

// With fs.protected_symlinks set the kernel follows a link in a sticky folder open to all only
// for the link's owner or the folder's: the stop fails as the kernel says.
TEST_F(FlowAtOut, ALinkThatAnotherUserPlantedInAStickyFolder) {
    if (!root) GTEST_SKIP() << "a link of another user needs root to make";
    if (sysctlValue("protected_symlinks") != 1) GTEST_SKIP() << "fs.protected_symlinks is not 1 here";
    check({"a link that another user planted in a sticky folder",
           [&] {
               writeFile(ours / "target.json", oldFlow);
               own(ours / "target.json", recorder, recorderGroup);
               fs::create_symlink(ours / "target.json", shared / "planted.json");
               own(shared / "planted.json", other, other);
               return ours / "target.json";
           },
           shared / "planted.json", "Permission denied", {}});
}

// /dev/stdout and its kin name standard output, whatever it is: the kernel opens the pipe anew.
TEST_F(FlowAtOut, StandardOutputNamesIntoAPipe) {
    for (const std::string out : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        SCOPED_TRACE(out);
        BackgroundPlr plr(home, {"record", "5", "--out", out});
        ASSERT_EQ(plr.waitForLines(2), startLines(out));
        appendText(json::parse(readFile(statePath()))["logPath"].get<std::string>(), step + "\n");
        plr.sendSignal(SIGINT);
        const RunResult result = plr.finish();
        EXPECT_EQ(result.status, 0) << result.err;
        ASSERT_EQ(result.out.rfind(startLines(out), 0), 0u) << result.out;
        const json flow = json::parse(result.out.substr(startLines(out).size()));
        EXPECT_EQ(flow["steps"], json::array({json::parse(step)}));
        EXPECT_FALSE(fs::exists(statePath()));
    }
}

// A full disk, a tmpfs mounted for the recorder alone (in a mount namespace of its own) and
// filled: the stop fails before the old flow changes, in a folder where the recorder may make
// files and in one where it may not, and nothing is left beside it.
TEST_F(FlowAtOut, AFullDiskLeavesTheOldFlowWhole) {
    const fs::path disk = home.root() / "disk";
    fs::create_directory(disk);
    // Root mounts in a mount namespace and runs plr as the recorder; another user maps itself to
    // root in a user namespace, mounts there, and runs plr without the capabilities of that root,
    // so that the folder's mode binds it as it binds the recorder.
    const std::vector<std::string> unshare = {"unshare", root ? "-m" : "-rm"};
    const std::string privileges =
        root ? "--reuid " + std::to_string(recorder) + " --regid " + std::to_string(recorderGroup) + " --clear-groups"
             : "--inh-caps=-all --bounding-set=-all";
    const std::string owner = root ? std::to_string(recorder) + ":" + std::to_string(recorderGroup) : "0:0";
    const std::string program = root ? copy->program().string() : PLR_BINARY;
    if (runProgram(unshare.front(), {unshare[1], "mount", "-t", "tmpfs", "plr-probe", disk.string()}, home).status != 0)
        GTEST_SKIP() << "no mount namespace in which to mount a tmpfs here";

    const std::string steps = [] {
        std::string text;
        for (int i = 0; i < 20; ++i) text += "{\"op\":\"fill\",\"value\":\"" + std::string(300, 'v') + "\"}\n";
        return text;
    }();
    for (const std::string folderMode : {"0755", "0555"}) {
        SCOPED_TRACE("a folder of mode " + folderMode);
        const fs::path pidFile = home.root() / "plr.pid";
        const fs::path after = home.root() / "after.json";
        const fs::path entries = home.root() / "entries";
        const std::string out = (disk / "flows" / "flow.json").string();
        // Mounted, filled to the last page and plr run; what it left is copied out.
        const std::string script =
            "mount -t tmpfs -o size=64k plr-full \"$DISK\" || exit 90\n"
            "mkdir \"$DISK/flows\" && printf '%s' \"$OLD\" > \"$DISK/flows/flow.json\" || exit 91\n"
            "chown -R \"$OWNER\" \"$DISK/flows\" && chmod \"$MODE\" \"$DISK/flows\" || exit 92\n"
            "cat /dev/zero > \"$DISK/filler\" 2>/dev/null\n"
            "setpriv $PRIVILEGES \"$PROGRAM\" \"$@\" & echo $! > \"$PIDFILE\"\n"
            "wait $!; status=$?\n"
            "cat \"$DISK/flows/flow.json\" > \"$AFTER\"; ls -A \"$DISK/flows\" > \"$ENTRIES\"\n"
            "exit $status\n";
        std::vector<std::string> launcher = unshare;
        launcher.insert(launcher.end(), {"/bin/sh", "-c", script});
        const std::map<std::string, std::string> environment = {
            {"DISK", disk.string()},       {"OLD", oldFlow},           {"MODE", folderMode},
            {"OWNER", owner},              {"PRIVILEGES", privileges}, {"PROGRAM", program},
            {"PIDFILE", pidFile.string()}, {"AFTER", after.string()},  {"ENTRIES", entries.string()}};
        BackgroundPlr shell(home, {"record", "5", "--out", out}, environment, launcher);
        ASSERT_EQ(shell.waitForLines(2), startLines(out));
        const fs::path logPath = json::parse(readFile(statePath()))["logPath"].get<std::string>();
        appendText(logPath, steps);
        // Started in the background by the shell, plr takes SIGTERM (SIGINT it would ignore).
        const pid_t plr = pidWrittenTo(pidFile);
        ASSERT_GT(plr, 0) << "no pid of plr";
        ::kill(plr, SIGTERM);
        const RunResult result = shell.finish();
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.err, "Error: Cannot write " + out + ": No space left on device (the steps are kept in " +
                                  logPath.string() + ")\n");
        const std::string left = readFile(after);
        EXPECT_TRUE(left == oldFlow) << "the old flow became " << left.size() << " bytes: " << left.substr(0, 60);
        EXPECT_EQ(readFile(entries), "flow.json\n");
        EXPECT_TRUE(fs::exists(statePath()));
        EXPECT_TRUE(fs::exists(logPath) && readFile(logPath) == steps) << "the log is not kept";
        fs::remove(statePath());
        fs::remove(logPath);
        for (const fs::path& file : {pidFile, after, entries}) fs::remove(file);
    }
}

// Steps of about `bytes` in all, each a fill whose value repeats `letter` and carries `marker`.
std::string bigSteps(std::size_t bytes, char letter, const std::string& marker = "") {
    std::string text;
    const std::size_t each = std::min<std::size_t>(bytes, 1 << 20);
    for (std::size_t made = 0; made < bytes; made += each)
        text += "{\"op\":\"fill\",\"value\":\"" + marker + std::string(each, letter) + "\"}\n";
    return text;
}

// A flow whose steps are those of `steps` (log lines), or nothing when it does not parse.
std::optional<json> stepsOf(const std::string& flowText) {
    const json flow = json::parse(flowText, nullptr, false);
    if (!flow.is_object() || !flow.contains("steps")) return std::nullopt;
    return flow["steps"];
}

json stepsOfLog(const std::string& log) {
    json steps = json::array();
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) steps.push_back(json::parse(line));
    return steps;
}

// A disk mounted for the recorder alone, in a mount namespace of its own (root only: an ext4
// image needs a loop device), near full or with room: a failed reservation, which on ext4 keeps
// the blocks it got and the size it reached, leaves the old flow byte for byte, also in a folder
// where the recorder may make no file; a file the stop made goes again; and a stop that succeeds
// has the flow on the disk before it reports, not only in the page cache.
TEST_F(FlowAtOut, OnANearlyFullDiskTheOldFlowStaysAndOnARoomyOneTheNewIsOnDisk) {
    if (!root) GTEST_SKIP() << "mounting an ext4 image needs root";
    if (runProgram("mkfs.ext4", {"-V"}, home).status != 0) GTEST_SKIP() << "no mkfs.ext4 (e2fsprogs) here";
    const fs::path disk = home.root() / "disk";
    const fs::path image = home.root() / "ext4.img";
    fs::create_directory(disk);
    const auto makeImage = [&] {
        fs::remove(image);
        writeFile(image, "");
        fs::resize_file(image, 16 << 20);
        const RunResult made = runProgram("mkfs.ext4", {"-q", "-F", "-m", "0", "-b", "4096", image.string()}, home);
        ASSERT_EQ(made.status, 0) << made.err;
    };
    makeImage();
    if (runProgram("unshare", {"-m", "mount", "-o", "loop", image.string(), disk.string()}, home).status != 0)
        GTEST_SKIP() << "no loop device or mount namespace here";

    // About 60 KB of old flow; a new one of about 400 KB, more than a filled ext4 keeps free for
    // its delayed allocation, marked so that it can be found on the disk.
    const std::string old = "{\"steps\":[{\"op\":\"fill\",\"value\":\"" + std::string(60000, 'o') + "\"}],\"tabId\":5}\n";
    const std::string marker = "on-the-disk-" + std::to_string(::getpid()) + "-";
    const std::string steps = [&] {
        std::string text;
        for (int i = 0; i < 40; ++i) text += "{\"op\":\"fill\",\"value\":\"" + marker + std::string(10000, 'v') + "\"}\n";
        return text;
    }();
    const struct {
        const char* what;
        const char* type;   // of the file system
        const char* free;   // what is left free after a filler, "" for no filler
        bool oldFlow;       // a flow at --out before the stop
        const char* folderMode;
    } rows[] = {
        {"ext4 nearly full", "ext4", "16K", true, "0755"},
        {"ext4 nearly full, a folder closed to the recorder", "ext4", "16K", true, "0555"},
        {"ext4 nearly full and no flow before", "ext4", "16K", false, "0755"},
        {"a full tmpfs and no flow before", "tmpfs", "0", false, "0755"},
        {"ext4 with room", "ext4", "", true, "0755"},
        {"ext4 with room, a folder closed to the recorder", "ext4", "", true, "0555"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        makeImage();
        const fs::path pidFile = home.root() / "plr.pid";
        const fs::path after = home.root() / "after.json";
        const fs::path entries = home.root() / "entries";
        const fs::path synced = home.root() / "synced";
        const std::string out = (disk / "flows" / "flow.json").string();
        const std::string script =
            "if [ \"$TYPE\" = ext4 ]; then mount -o loop \"$IMAGE\" \"$DISK\"; else mount -t tmpfs -o size=64k plr-full \"$DISK\"; fi || exit 90\n"
            "mkdir \"$DISK/flows\" || exit 91\n"
            "if [ -n \"$OLD\" ]; then printf '%s' \"$OLD\" > \"$DISK/flows/flow.json\" || exit 91; fi\n"
            "chown -R \"$OWNER\" \"$DISK/flows\" && chmod \"$MODE\" \"$DISK/flows\" || exit 92\n"
            "if [ -n \"$FREE\" ]; then cat /dev/zero > \"$DISK/filler\" 2>/dev/null; truncate -s \"-$FREE\" \"$DISK/filler\" || exit 93; fi\n"
            "setpriv --reuid \"$RECORDER\" --regid \"$GROUP\" --clear-groups \"$PROGRAM\" \"$@\" & echo $! > \"$PIDFILE\"\n"
            "wait $!; status=$?\n"
            "cat \"$DISK/flows/flow.json\" > \"$AFTER\" 2>/dev/null; ls -A \"$DISK/flows\" > \"$ENTRIES\"\n"
            // Read before the unmount, which writes back whatever the stop left in the page cache.
            "grep -c -a \"$MARKER\" \"$IMAGE\" > \"$SYNCED\"\n"
            "exit $status\n";
        const std::map<std::string, std::string> environment = {
            {"DISK", disk.string()},        {"IMAGE", image.string()},
            {"TYPE", row.type},             {"OLD", row.oldFlow ? old : ""},
            {"MODE", row.folderMode},       {"FREE", row.free},
            {"OWNER", std::to_string(recorder) + ":" + std::to_string(recorderGroup)},
            {"RECORDER", std::to_string(recorder)}, {"GROUP", std::to_string(recorderGroup)},
            {"PROGRAM", copy->program().string()},  {"PIDFILE", pidFile.string()},
            {"AFTER", after.string()},      {"ENTRIES", entries.string()},
            {"SYNCED", synced.string()},    {"MARKER", marker}};
        BackgroundPlr shell(home, {"record", "5", "--out", out}, environment, {"unshare", "-m", "/bin/sh", "-c", script});
        ASSERT_EQ(shell.waitForLines(2), startLines(out));
        const fs::path logPath = json::parse(readFile(statePath()))["logPath"].get<std::string>();
        appendText(logPath, steps);
        // Started in the background by the shell, plr takes SIGTERM (SIGINT it would ignore).
        const pid_t plr = pidWrittenTo(pidFile);
        ASSERT_GT(plr, 0) << "no pid of plr";
        ::kill(plr, SIGTERM);
        const RunResult result = shell.finish();
        if (*row.free != '\0') {
            EXPECT_EQ(result.status, 1) << result.err;
            EXPECT_EQ(result.err, "Error: Cannot write " + out + ": No space left on device (the steps are kept in " +
                                      logPath.string() + ")\n");
            const std::string left = fs::exists(after) ? readFile(after) : "";
            EXPECT_TRUE(left == (row.oldFlow ? old : "")) << "the old flow became " << left.size() << " bytes";
            EXPECT_EQ(readFile(entries), row.oldFlow ? "flow.json\n" : "") << "the file the stop made is left";
            EXPECT_TRUE(fs::exists(statePath()));
        } else {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(stepsOf(readFile(after)), stepsOfLog(steps));
            EXPECT_NE(readFile(synced), "0\n") << "the flow was not on the disk when the stop reported";
            EXPECT_FALSE(fs::exists(statePath()));
        }
        fs::remove(statePath());
        fs::remove(logPath);
        for (const fs::path& file : {pidFile, after, entries, synced}) fs::remove(file);
    }
}

// A file-size limit (ulimit -f) below the new flow's size fails the stop with the kernel's word,
// where the signal of that limit would end plr without one; the old flow stays whole.
TEST_F(FlowAtOut, AFileSizeLimitFailsTheStopAndKeepsTheOldFlow) {
    const fs::path file = ours / "flow.json";
    writeFile(file, oldFlow);
    if (root) own(file, recorder, recorderGroup);
    const Identity before = identityOf(file);
    const std::string recorderIs =
        root ? "setpriv --reuid " + std::to_string(recorder) + " --regid " + std::to_string(recorderGroup) + " --clear-groups " : "";
    const std::string program = root ? copy->program().string() : PLR_BINARY;
    BackgroundPlr plr(home, {"record", "5", "--out", file.string()}, {{"PROGRAM", program}},
                      {"/bin/sh", "-c", "ulimit -f 16 && exec " + recorderIs + "\"$PROGRAM\" \"$@\""});
    ASSERT_EQ(plr.waitForLines(2), startLines(file.string()));
    log = json::parse(readFile(statePath()))["logPath"].get<std::string>();
    const std::string steps = bigSteps(100000, 's');
    appendText(log, steps);
    plr.sendSignal(SIGINT);
    const RunResult result = plr.finish();
    EXPECT_EQ(result.status, 1) << "killed by signal " << result.status - 128;
    EXPECT_EQ(result.err, "Error: Cannot write " + file.string() + ": File too large (the steps are kept in " +
                              log.string() + ")\n");
    EXPECT_EQ(readFile(file), oldFlow);
    EXPECT_EQ(identityOf(file), before);
    EXPECT_TRUE(fs::exists(statePath()));
}

// Records started from two homes with one --out, on one core where their writes interleave
// most, stopped together: the file holds one of the two flows whole, never a mix or a cut one.
// A replay started while a stop writes reads the old flow or the new one whole.
class FlowAtOutBesideOthers : public ::testing::Test {
protected:
    // Taskset words that put a program on the first core this process may use.
    static std::vector<std::string> oneCore() {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0 || runProgram("taskset", {"-V"}, TempHome()).status != 0)
            return {};
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &cpus)) return {"taskset", "-c", std::to_string(cpu)};
        return {};
    }

    static fs::path logOf(const TempHome& home) {
        return json::parse(readFile(home.stateDir() / "recording.json"))["logPath"].get<std::string>();
    }

    TempHome home;
    TempHome otherHome;
    fs::path out = home.root() / "flow.json";
};

// The trials in rounds, each its own test, so that each stays well within the time-out on a
// slow machine and under the sanitizers: the fault shows in some of twenty trials.
class TwoStopsIntoOneFile : public FlowAtOutBesideOthers, public ::testing::WithParamInterface<int> {};

TEST_P(TwoStopsIntoOneFile, LeaveOneWholeFlow) {
    // Nearly as long, so that both stops reach their writes together, and not quite, so that a
    // stop's cut at its own length spoils the other's flow. Under the sanitizers, where reading
    // and writing a flow is many times slower, smaller, so that a round stays within the time-out.
    const std::size_t size = kSanitized ? 1 << 20 : 8 << 20;
    const std::string logs[] = {bigSteps(size, 'a'), bigSteps(size, 'b') + step + "\n"};
    const json expected[] = {stepsOfLog(logs[0]), stepsOfLog(logs[1])};
    int mixed = 0;
    const int trials = 4;
    for (int trial = 0; trial < trials; ++trial) {
        std::optional<BackgroundPlr> records[2];
        const TempHome* homes[] = {&home, &otherHome};
        for (int i = 0; i < 2; ++i) {
            records[i].emplace(*homes[i], std::vector<std::string>{"record", "5", "--out", out.string()},
                               std::map<std::string, std::string>{}, oneCore());
            records[i]->waitForLines(2);
            appendText(logOf(*homes[i]), logs[i]);
        }
        for (auto& record : records) record->sendSignal(SIGINT);
        for (auto& record : records) {
            const RunResult result = record->finish(std::chrono::seconds(120));
            ASSERT_EQ(result.status, 0) << result.err;
        }
        const std::optional<json> steps = stepsOf(readFile(out));
        if (steps != expected[0] && steps != expected[1]) ++mixed;
    }
    EXPECT_EQ(mixed, 0) << "of " << trials << " trials";
}

INSTANTIATE_TEST_SUITE_P(FlowAtOutBesideOthers, TwoStopsIntoOneFile, ::testing::Range(1, 6));

class AReplayBesideAStop : public FlowAtOutBesideOthers, public ::testing::WithParamInterface<int> {};

TEST_P(AReplayBesideAStop, ReadsOneWholeFlow) {
    const std::string newLog = bigSteps(4 << 20, 'n');
    const json expected[] = {stepsOfLog(bigSteps(4 << 20, 'o')), stepsOfLog(newLog)};
    std::atomic<int> reads = 0;
    std::atomic<int> broken = 0;
    for (int trial = 0; trial < 2; ++trial) {
        writeFile(out, json({{"steps", expected[0]}, {"tabId", 5}}).dump());
        BackgroundPlr record(home, {"record", "5", "--out", out.string()});
        record.waitForLines(2);
        appendText(logOf(home), newLog);
        record.sendSignal(SIGINT);
        // Readers again and again while the stop runs: its state goes once the flow is written.
        std::vector<std::thread> readers;
        for (int i = 0; i < 5; ++i)
            readers.emplace_back([&] {
                do {
                    const RunResult replay = runPlr(otherHome, {"replay", "--dry-run", out.string()});
                    ++reads;
                    const std::optional<json> printed = stepsOf(replay.out);
                    if (replay.status != 0 || (printed != expected[0] && printed != expected[1])) ++broken;
                } while (fs::exists(home.stateDir() / "recording.json"));
            });
        for (std::thread& reader : readers) reader.join();
        const RunResult result = record.finish(std::chrono::seconds(120));
        ASSERT_EQ(result.status, 0) << result.err;
    }
    EXPECT_EQ(broken, 0) << "of " << reads << " reads";
}

// Eight trials, in rounds of their own as above.
INSTANTIATE_TEST_SUITE_P(FlowAtOutBesideOthers, AReplayBesideAStop, ::testing::Range(1, 5));

// --out naming one of plr's own descriptors writes through it, as any output to it goes: a
// file opened with >> gets the flow appended, what the shell writes after comes after the flow,
// and a socket, which cannot be opened anew, gets it too.
TEST(FlowAtOwnDescriptor, TheFlowGoesThroughTheDescriptorAtItsOffsetAndInItsMode) {
    const struct {
        const char* what;
        const char* out;
        bool socket;            // standard output a socket, else /dev/null with the script's redirection
        const char* script;     // runs plr ("$PROGRAM" "$@") in the background, its pid in $PIDFILE
        const char* before;     // the file's content before
        const char* after;      // what follows the flow
    } rows[] = {
        {">> /dev/stdout", "/dev/stdout", false,
         "\"$PROGRAM\" \"$@\" >> \"$FILE\" & echo $! > \"$PIDFILE\"; wait $!", "earlier\n", ""},
        {">> /proc/self/fd/1", "/proc/self/fd/1", false,
         "\"$PROGRAM\" \"$@\" >> \"$FILE\" & echo $! > \"$PIDFILE\"; wait $!", "earlier\n", ""},
        {"echo after it", "/dev/stdout", false,
         "{ \"$PROGRAM\" \"$@\" & echo $! > \"$PIDFILE\"; wait $!; echo after; } > \"$FILE\"", "", "after\n"},
        {"a socket", "/dev/fd/1", true, "\"$PROGRAM\" \"$@\" & echo $! > \"$PIDFILE\"; wait $!", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TempHome home;
        const fs::path file = home.root() / "output";
        const fs::path pidFile = home.root() / "plr.pid";
        writeFile(file, row.before);
        int ends[2] = {-1, -1};
        if (row.socket) {
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        }
        const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        const int errFile = ::open((home.root() / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const pid_t shell = spawnProgram(
            "/bin/sh", {"-c", row.script, "sh", "record", "5", "--out", row.out},
            environmentOf(home, {{"PROGRAM", PLR_BINARY}, {"FILE", file.string()}, {"PIDFILE", pidFile.string()}}),
            home.root(), devNull, row.socket ? ends[0] : devNull, errFile);
        ::close(devNull);
        ::close(errFile);
        if (row.socket) ::close(ends[0]);

        pid_t plr = 0;
        const fs::path state = home.stateDir() / "recording.json";
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             plr <= 0 || !fs::exists(state);) {
            std::ifstream(pidFile) >> plr;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the record did not start";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        appendText(json::parse(readFile(state))["logPath"].get<std::string>(), step + "\n");
        ::kill(plr, SIGTERM);
        int status = 0;
        ASSERT_EQ(::waitpid(shell, &status, 0), shell);
        EXPECT_EQ(exitStatusOf(status), 0) << readFile(home.root() / "err");

        std::string written = readFile(file);
        if (row.socket) {
            char buffer[65536];
            for (ssize_t n; (n = ::read(ends[1], buffer, sizeof buffer)) > 0;) written.append(buffer, static_cast<std::size_t>(n));
            ::close(ends[1]);
        }
        const std::string head = row.before + startLines(row.out);
        ASSERT_EQ(written.substr(0, head.size()), head);
        const std::string tail = row.after;
        ASSERT_GE(written.size(), head.size() + tail.size());
        EXPECT_EQ(written.substr(written.size() - tail.size()), tail);
        const json flow = json::parse(written.substr(head.size(), written.size() - head.size() - tail.size()), nullptr, false);
        EXPECT_EQ(flow.is_object() ? flow["steps"] : json(), json::array({json::parse(step)})) << written;
    }
}

} // namespace
} // namespace plr::test
