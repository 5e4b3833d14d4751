#pragma once

#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plr::test {

// A fresh folder under /tmp (short, so socket paths stay far below the 103-byte limit) with a
// home, a temporary directory and XDG data/state homes of its own; removed on destruction.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path tmp() const { return root_ / "tmp"; }
    std::filesystem::path dataHome() const { return root_ / "data"; }
    std::filesystem::path stateHome() const { return root_ / "state"; }

    // Where plr looks for the gateway under this home.
    std::filesystem::path supportDir() const;
    std::filesystem::path socketPath() const { return supportDir() / "gateway.sock"; }
    // ~/.plr of this home.
    std::filesystem::path stateDir() const { return home() / ".plr"; }

    // HOME, TMPDIR, XDG_DATA_HOME, XDG_STATE_HOME and the parent's PATH.
    std::map<std::string, std::string> environment() const;

private:
    std::filesystem::path root_;
};

// Sets variables in this process for in-process tests and restores them on destruction.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const std::map<std::string, std::string>& set,
                               const std::vector<std::string>& unset = {});
    // The same from a braced list: ScopedEnvironment env({{"HOME", "/x"}}) would otherwise be
    // ambiguous with the (deleted) copy constructor.
    ScopedEnvironment(std::initializer_list<std::pair<const std::string, std::string>> set,
                      const std::vector<std::string>& unset = {});
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Whole-file helpers for assertions. readFile throws std::runtime_error naming the path when
// the file cannot be read; writeFile creates missing parent folders and replaces the file.
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& content);

} // namespace plr::test
