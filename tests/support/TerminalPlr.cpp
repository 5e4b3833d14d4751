/*
 * Runs the built plr, or a bash that starts it, on a pseudo-terminal made by forkpty, and drives
 * it from the master side. type writes keys there, and pump appends whatever the terminal shows to
 * screen_. waitUntil, waitForScreen and typeAtPrompt keep calling pump until their condition
 * holds. finish or the destructor then reaps the leader. plrWords sets slowdown_ under
 * PLR_TEST_WRAPPER, and every wait bound is multiplied by it. reaped_ and status_ are shared by
 * ended, finish and the destructor, so the leader is waited for only once.
 */
#include "tests/support/TerminalPlr.hpp"

#include "tests/support/PlrRunner.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __APPLE__
#include <util.h>
#else
#include <pty.h>
#endif

namespace plr::test {
namespace {

namespace fs = std::filesystem;

void writeAll(int fd, const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t put = ::write(fd, bytes, size);
        // An interrupted write is retried with the same bytes.
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        bytes += put;
        size -= static_cast<std::size_t>(put);
    }
}

std::string shellQuoted(const std::string& word) {
    std::string quoted = "'";
    // Each single quote becomes '\'' (close the quote, an escaped quote, reopen it), so it's turns
    // into 'it'\''s'.
    for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The words that start the built plr: under PLR_TEST_WRAPPER, the wrapper's words and plr's
// dynamically linked twin.
std::vector<std::string> plrWords(std::chrono::seconds::rep& slowdown) {
    const char* wrapper = std::getenv("PLR_TEST_WRAPPER");
    // With the variable unset or empty, the binary runs directly and slowdown is left as the
    // caller set it.
    if (!wrapper || !*wrapper) return {PLR_BINARY};
    // execve does no PATH lookup, so /usr/bin/env starts the wrapper's first word; the wrapper is
    // split at whitespace only, with no quoting.
    std::vector<std::string> words = {"/usr/bin/env"};
    std::istringstream stream(wrapper);
    for (std::string word; stream >> word;) words.push_back(word);
    words.push_back(PLR_DYNAMIC_BINARY);
    // A factor of 10 turns the default 30-second bound into 300 seconds.
    slowdown = 10;
    return words;
}

// The session leader, in the child of forkpty: only async-signal-safe calls, as the test process
// may run other threads.
[[noreturn]] void lead(char* const* argv, char* const* envp, const char* cwd) {
    // The child of forkpty inherits the test thread's signal mask and handlers, so both are reset
    // before exec.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults{};
    defaults.sa_handler = SIG_DFL;
    for (const int signal : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP, SIGTERM, SIGPIPE, SIGCHLD})
        ::sigaction(signal, &defaults, nullptr);
    const struct rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);  // Ctrl+\ ends processes with a core dump
    // Exit status 126 marks a failed chdir and 127 a failed exec, so the two failures can be told
    // apart.
    if (::chdir(cwd) != 0) ::_exit(126);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    ::closefrom(STDERR_FILENO + 1);  // whatever the test process left open without close-on-exec
#endif
    ::execve(argv[0], argv, envp);
    ::_exit(127);
}

} // namespace

TerminalPlr::TerminalPlr(const TempHome& home, Leader leader, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& extraEnvironment) {
    std::vector<std::string> words = plrWords(slowdown_);
    std::map<std::string, std::string> environment = environmentOf(home, extraEnvironment);
    if (leader == Leader::plr) {
        words.insert(words.end(), args.begin(), args.end());
    } else {
        // The shell reaches plr through a script that comes first in its PATH and execs the same
        // words with the typed arguments, for example: exec '/path/plr' "$@".
        const fs::path bin = home.root() / "terminal-bin";
        std::string script = "#!/bin/sh\nexec";
        for (const auto& word : words) script += " " + shellQuoted(word);
        writeFile(bin / "plr", script + " \"$@\"\n");
        // Setting owner_all replaces the mode, leaving the script readable, writable and
        // executable by its owner only.
        fs::permissions(bin / "plr", fs::perms::owner_all);
        environment["PATH"] = bin.string() + ":" + environment["PATH"];
        environment["PS1"] = prompt;
        environment["HISTFILE"] = "/dev/null";
        environment["TERM"] = "dumb";
        words = {"/bin/bash", "--norc", "--noprofile", "--noediting", "-i"};
    }
    // argv and envp are built before forkpty, because the child may only make async-signal-safe
    // calls and must not allocate; the pointers refer into words and entries, which stay alive
    // until exec.
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> entries;
    for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string cwd = home.root().string();

    // forkpty makes the child a session leader whose controlling terminal and standard streams are
    // the terminal's slave side; the parent keeps the master side.
    leader_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (leader_ == 0) lead(argv.data(), envp.data(), cwd.c_str());
    if (leader_ < 0) throw std::system_error(errno, std::generic_category(), "TerminalPlr: forkpty");
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

TerminalPlr::~TerminalPlr() {
    ::close(master_);
    if (!reaped_) {
        // After the hangup, the leader gets 10 seconds times slowdown to exit on its own before it
        // is killed.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10 * slowdown_);
        while (!ended() && std::chrono::steady_clock::now() < deadline) ::poll(nullptr, 0, 10);
        if (!reaped_) {
            ::kill(leader_, SIGKILL);
            while (::waitpid(leader_, &status_, 0) < 0 && errno == EINTR) {
            }
        }
    }
}

bool TerminalPlr::ended() {
    // Once the leader is reaped, its pid is never waited for again, since the system may already
    // have given that pid to another process.
    if (!reaped_ && ::waitpid(leader_, &status_, WNOHANG) == leader_) reaped_ = true;
    return reaped_;
}

void TerminalPlr::type(const std::string& keys) const {
    writeAll(master_, keys.data(), keys.size());
}

void TerminalPlr::pump(int waitMs) {
    pollfd terminal{master_, POLLIN, 0};
    // A poll interrupted by a signal is handled like a timeout, and whatever is readable is still
    // read.
    if (::poll(&terminal, 1, waitMs) < 0 && errno != EINTR)
        throw std::system_error(errno, std::generic_category(), "TerminalPlr: poll");
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(master_, buffer, sizeof buffer)) > 0) screen_.append(buffer, static_cast<std::size_t>(n));
}

bool TerminalPlr::waitUntil(const std::function<bool()>& done, std::chrono::seconds bound) {
    // The bound is scaled by slowdown: 30 seconds becomes 300 under the wrapper. done is checked
    // before each pump, so a condition that already holds returns without reading.
    const auto deadline = std::chrono::steady_clock::now() + bound * slowdown_;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        pump(5);
    }
    return true;
}

bool TerminalPlr::waitForScreen(const std::string& text, std::size_t from, std::chrono::seconds bound) {
    // Passing the current screen().size() as `from` skips text shown earlier, such as a previous
    // prompt.
    return waitUntil([&] { return screen_.find(text, from) != std::string::npos; }, bound);
}

bool TerminalPlr::typeAtPrompt(const std::string& line, std::size_t from) {
    if (!waitForScreen(prompt, from)) return false;
    type(line + "\n");
    return true;
}

int TerminalPlr::finish(std::chrono::seconds deadline) {
    // The deadline is scaled by slowdown inside waitUntil.
    if (!waitUntil([&] { return ended(); }, deadline)) {
        ::kill(leader_, SIGKILL);
        while (::waitpid(leader_, &status_, 0) < 0 && errno == EINTR) {
        }
        // Marking the leader reaped keeps the destructor from killing it or waiting for it a
        // second time.
        reaped_ = true;
        return 128 + SIGKILL;
    }
    // pump(0) collects the last output written before the leader ended, without waiting.
    pump(0);
    return exitStatusOf(status_);
}

} // namespace plr::test
