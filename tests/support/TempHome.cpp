/*
 * Gives each test a private folder tree under /tmp and the variables that point a child process at
 * it, swaps variables in this process for the life of a ScopedEnvironment, and reads and writes
 * whole files. The TempHome constructor creates the root with mkdtemp and then its four
 * subfolders. The destructor first restores owner permissions with makeWritable, so that
 * remove_all can reach every entry. ScopedEnvironment records each variable's earlier value before
 * its first change and restores all of them on destruction.
 */
#include "tests/support/TempHome.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace plr::test {

namespace fs = std::filesystem;

namespace {

// Gives the owner full access to every folder under `root` (and to `root` itself) so that a
// test that took permissions away does not keep the tree from being removed.
void makeWritable(const fs::path& root) {
    std::error_code ec;
    // symlink_status leaves a root that is missing or is a symlink untouched, and every failure
    // here is reported only through the error codes.
    if (!fs::is_directory(fs::symlink_status(root, ec))) return;
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    // skip_permission_denied skips a folder that still cannot be opened instead of ending the
    // walk.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code entryEc;
        // A symlink to a folder also counts as a directory, so the symlink test keeps permissions
        // from being changed on whatever the link points to.
        if (it->is_directory(entryEc) && !it->is_symlink(entryEc)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, entryEc);
        }
    }
}

} // namespace

TempHome::TempHome() {
    // mkdtemp overwrites the six X's in place, so the pattern must be a writable array; afterwards
    // it holds the name of the created folder.
    char pattern[] = "/tmp/plr-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        throw std::system_error(errno, std::generic_category(), "TempHome: mkdtemp");
    root_ = pattern;
    for (const fs::path& dir : {home(), tmp(), dataHome(), stateHome()}) fs::create_directory(dir);
}

TempHome::~TempHome() {
    // Twice: a folder whose permissions were taken away cannot be listed until they are back.
    makeWritable(root_);
    makeWritable(root_);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root_, ec);
}

fs::path TempHome::supportDir() const {
#ifdef __APPLE__
    return home() / "Library/Application Support/Pelorin";
#else
    return dataHome() / "Pelorin";
#endif
}

std::map<std::string, std::string> TempHome::environment() const {
    // When the parent has no PATH, children get a fixed minimal search path.
    const char* path = std::getenv("PATH");
    return {
        {"HOME", home().string()},
        {"TMPDIR", tmp().string()},
        {"XDG_DATA_HOME", dataHome().string()},
        {"XDG_STATE_HOME", stateHome().string()},
        {"PATH", path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin"},
    };
}

ScopedEnvironment::ScopedEnvironment(const std::map<std::string, std::string>& set,
                                     const std::vector<std::string>& unset) {
    // A name listed both in `set` and in `unset` is saved only once, so destruction restores its
    // value from before this object, not the value set a moment earlier.
    auto save = [this](const std::string& name) {
        if (saved_.count(name) != 0) return;  // keep the value from before this object
        const char* value = std::getenv(name.c_str());
        saved_[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    };
    for (const auto& [name, value] : set) {
        save(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    for (const auto& name : unset) {
        save(name);
        ::unsetenv(name.c_str());
    }
}

ScopedEnvironment::ScopedEnvironment(std::initializer_list<std::pair<const std::string, std::string>> set,
                                     const std::vector<std::string>& unset)
    : ScopedEnvironment(std::map<std::string, std::string>(set), unset) {}

ScopedEnvironment::~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("readFile: cannot open " + path.string());
    // The extra parentheses keep the declaration from being read as a function declaration.
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only bad() is checked, because reading up to the end always sets eof.
    if (in.bad()) throw std::runtime_error("readFile: cannot read " + path.string());
    return content;
}

void writeFile(const fs::path& path, const std::string& content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("writeFile: cannot open " + path.string());
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing flushes the buffer, so testing the stream after close also catches errors that
    // happen during that last write.
    out.close();
    if (!out) throw std::runtime_error("writeFile: cannot write " + path.string());
}

} // namespace plr::test
