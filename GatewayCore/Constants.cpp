#include "GatewayCore/Constants.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace PLRConstants {
namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string accountHome(const passwd* entry) {
    return entry && entry->pw_dir && *entry->pw_dir ? entry->pw_dir : "";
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
    if (home.empty()) home = accountHome(::getpwuid(::getuid()));
    if (home.empty()) throw std::runtime_error("The current user's home directory cannot be determined.");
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
        home = accountHome(::getpwnam(std::string(user).c_str()));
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
