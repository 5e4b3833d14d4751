#include "GatewayCore/Constants.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace PLRConstants {
namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Fields of an account line ("name:password:uid:gid:gecos:home:shell") that lookups key on.
constexpr std::size_t nameField = 0;
constexpr std::size_t uidField = 2;
constexpr std::size_t homeField = 5;

std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        const auto colon = line.find(':');
        fields.push_back(line.substr(0, colon));
        if (colon == std::string_view::npos) return fields;
        line.remove_prefix(colon + 1);
    }
}

// The home of the first account line whose field `keyField` is `key`; empty when none names one.
// Blank lines and lines beginning with "#" are no accounts, as for the system's own lookup.
std::string homeIn(const std::string& accounts, std::size_t keyField, const std::string& key) {
    std::istringstream lines(accounts);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.front() == '#') continue;
        const auto fields = fieldsOf(line);
        if (fields.size() > homeField && fields[keyField] == key && !fields[homeField].empty())
            return std::string(fields[homeField]);
    }
    return "";
}

std::string readPasswdFile() {
    std::ifstream in("/etc/passwd", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A lookup answers at once and in one short line; getent that takes longer or writes more is
// ended, and the account is taken as unknown.
constexpr std::chrono::seconds getentTimeLimit{5};
constexpr std::size_t getentOutputLimit = 64 * 1024;

// Whether the child exited with status 0. It is waited for until `deadline`, then ended.
bool exitedCleanly(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) break;
        // Its output has ended, so as a rule it is exiting: look again shortly.
        const timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return false;
}

// The system's getent, from the folders where systems install it; never looked up in PATH, where
// a "." or a folder that others can write would choose the program that answers for accounts.
std::string systemGetent() {
    for (const char* path : {"/usr/bin/getent", "/bin/getent", "/usr/sbin/getent", "/sbin/getent"})
        if (::access(path, X_OK) == 0) return path;
    return "";
}

// What `getent passwd <key>` prints, empty when it fails. A statically linked libc cannot use
// the name-service modules (they crash it), so accounts that only a directory service knows are
// asked of getent, a dynamically linked system program, started without a shell. Its input is
// /dev/null, so it never waits for a reader. It starts as from a shell, whatever this process
// has set up for itself (record's stop runs with its stop signals and SIGPIPE blocked and ignored;
// SIGXFSZ is ignored throughout).
std::string getentOutput(const std::string& key) {
    const std::string getent = systemGetent();
    if (getent.empty()) return "";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) sigaddset(&defaults, number);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> words = {"getent", "passwd", "--", key};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawnError = ::posix_spawn(&pid, getent.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[1]);
    if (spawnError != 0) {
        ::close(fds[0]);
        return "";
    }

    const auto deadline = std::chrono::steady_clock::now() + getentTimeLimit;
    std::string output;
    bool ended = false;
    while (!ended && output.size() <= getentOutputLimit) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd readable{fds[0], POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buffer[4096];
        const ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
        if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0) ended = true;
        else if (errno != EINTR) break;
    }
    ::close(fds[0]);
    if (!ended) ::kill(pid, SIGKILL);
    const bool clean = exitedCleanly(pid, deadline);
    return ended && clean ? output : "";
}

// The home of the account whose field `keyField` is `key`: /etc/passwd first, then getent for an
// account that the file does not list. Empty when neither knows one.
std::string accountHome(std::size_t keyField, const std::string& key) {
    std::string home = homeIn(readPasswdFile(), keyField, key);
    // A key with a line break or a colon could never match a field.
    if (home.empty() && !key.empty() && key.find_first_of(":\n") == std::string::npos)
        home = homeIn(getentOutput(key), keyField, key);
    return home;
}

// An XDG base directory when it is set to an absolute path (relative values are invalid and
// ignored), else the fallback below home.
fs::path xdgDirectory(const char* variable, const char* fallbackBelowHome) {
    const std::string value = environment(variable);
    if (!value.empty() && value.front() == '/') return value;
    return homeDirectory() / fallbackBelowHome;
}

fs::path userApplicationSupport() {
#ifdef __APPLE__
    return homeDirectory() / "Library" / "Application Support";
#else
    return xdgDirectory("XDG_DATA_HOME", ".local/share");
#endif
}

fs::path userLibrary() {
#ifdef __APPLE__
    return homeDirectory() / "Library";
#else
    return xdgDirectory("XDG_STATE_HOME", ".local/state");
#endif
}

// Best effort: a failure to create or to change the mode never reaches the caller.
fs::path privateDirectory(const fs::path& location) {
    std::error_code ignored;
    fs::create_directories(location, ignored);
    ::chmod(location.c_str(), 0700);
    return location;
}

} // namespace

fs::path homeDirectory() {
    std::string home = environment("HOME");
    if (home.empty()) {
        const std::string uid = std::to_string(::getuid());
        home = accountHome(uidField, uid);
        if (home.empty())
            throw std::runtime_error("The home directory cannot be determined: HOME is not set and no account with uid " +
                                     uid + " names one.");
    }
    return home;
}

std::string expandTilde(std::string_view path) {
    if (path.empty() || path.front() != '~') return std::string(path);
    const auto slash = path.find('/');
    const std::string_view user = path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
    const std::string_view rest = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
    std::string home;
    if (user.empty()) {
        home = homeDirectory().string();
    } else {
        home = accountHome(nameField, std::string(user));
        if (home.empty()) return std::string(path);
    }
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return home + std::string(rest);
}

fs::path supportDir() { return privateDirectory(userApplicationSupport() / "Pelorin"); }

fs::path logsDir() { return privateDirectory(userLibrary() / "Logs" / "Pelorin"); }

std::string udsPath() { return (supportDir() / "gateway.sock").string(); }

std::string auditLogPath() { return (logsDir() / "audit.jsonl").string(); }

fs::path claudeSkillsDir() { return homeDirectory() / ".claude" / "skills"; }

fs::path codexSkillsDir() {
    const std::string codexHome = environment("CODEX_HOME");
    if (codexHome.empty()) return homeDirectory() / ".codex" / "skills";
    return fs::absolute(expandTilde(codexHome)) / "skills";
}

} // namespace PLRConstants
