#include "tests/support/TerminalPlr.hpp"

#include "tests/support/PlrRunner.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#ifdef __APPLE__
#include <util.h>
#else
#include <pty.h>
#endif

namespace plr::test {
namespace {

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), "TerminalPlr: " + what);
}

void writeAll(int fd, const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t put = ::write(fd, bytes, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        bytes += put;
        size -= static_cast<std::size_t>(put);
    }
}

// Makes `group` the terminal's foreground with SIGTTOU blocked, as a process outside the
// foreground is stopped otherwise.
void setForeground(pid_t group) {
    sigset_t ttou;
    sigset_t previous;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    ::sigprocmask(SIG_BLOCK, &ttou, &previous);
    ::tcsetpgrp(STDIN_FILENO, group);
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// The session leader, in the child of fork: only async-signal-safe calls, as the test process
// may run other threads. Starts plr as a shell with job control starts a foreground command,
// then reports its process id, and its wait status and the foreground group each time it stops
// and once it has ended. A stopped plr gets the terminal back and SIGCONT on a byte from
// `command`.
[[noreturn]] void leadSession(const char* program, char* const* argv, char* const* envp, const char* cwd,
                              int report, int command) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults{};
    defaults.sa_handler = SIG_DFL;
    for (const int signal : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP, SIGTERM, SIGPIPE, SIGCHLD})
        ::sigaction(signal, &defaults, nullptr);
    const struct rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);  // Ctrl+\ ends processes with a core dump

    const pid_t plr = ::fork();
    if (plr < 0) ::_exit(126);
    if (plr == 0) {
        // Its own group in the foreground before it runs, so that plr finds itself there.
        ::setpgid(0, 0);
        setForeground(::getpid());
        if (::chdir(cwd) != 0) ::_exit(126);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        ::closefrom(STDERR_FILENO + 1);  // whatever the test process left open without close-on-exec
#endif
        ::execve(program, argv, envp);
        ::_exit(127);
    }
    ::setpgid(plr, plr);
    writeAll(report, &plr, sizeof plr);
    for (;;) {
        int status = 0;
        while (::waitpid(plr, &status, WUNTRACED) < 0)
            if (errno != EINTR) ::_exit(126);
        if (WIFSTOPPED(status)) setForeground(::getpgrp());
        const int change[2] = {status, static_cast<int>(::tcgetpgrp(STDIN_FILENO))};
        writeAll(report, change, sizeof change);
        if (!WIFSTOPPED(status)) ::_exit(0);
        char go = 0;
        ssize_t got = 0;
        while ((got = ::read(command, &go, 1)) < 0 && errno == EINTR) {
        }
        if (got <= 0) ::_exit(0);
        setForeground(plr);
        ::kill(-plr, SIGCONT);
    }
}

} // namespace

TerminalPlr::TerminalPlr(const TempHome& home, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& extraEnvironment) {
    std::vector<std::string> words{PLR_BINARY};
    const char* wrapper = std::getenv("PLR_TEST_WRAPPER");
    if (wrapper && *wrapper) {
        words = {"/usr/bin/env"};
        std::istringstream stream(wrapper);
        for (std::string word; stream >> word;) words.push_back(word);
        words.push_back(PLR_DYNAMIC_BINARY);
        slowdown_ = 10;
    }
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> entries;
    for (const auto& [name, value] : environmentOf(home, extraEnvironment)) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string cwd = home.root().string();

    int reportPipe[2];
    int commandPipe[2];
    if (::pipe2(reportPipe, O_CLOEXEC) != 0) throwErrno("pipe2");
    if (::pipe2(commandPipe, O_CLOEXEC) != 0) {
        const int pipeError = errno;
        ::close(reportPipe[0]);
        ::close(reportPipe[1]);
        errno = pipeError;
        throwErrno("pipe2");
    }
    leader_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (leader_ == 0)
        leadSession(words.front().c_str(), argv.data(), envp.data(), cwd.c_str(), reportPipe[1], commandPipe[0]);
    const int forkError = errno;
    ::close(reportPipe[1]);
    ::close(commandPipe[0]);
    report_ = reportPipe[0];
    command_ = commandPipe[1];
    if (leader_ < 0) {
        errno = forkError;
        throwErrno("forkpty");
    }
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    for (std::size_t got = 0; got < sizeof plr_;) {
        const ssize_t n = ::read(report_, reinterpret_cast<char*>(&plr_) + got, sizeof plr_ - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("TerminalPlr: the session leader could not start plr");
        got += static_cast<std::size_t>(n);
    }
    ::fcntl(report_, F_SETFL, ::fcntl(report_, F_GETFL) | O_NONBLOCK);
}

TerminalPlr::~TerminalPlr() {
    if (!finished_) ::kill(-plr_, SIGKILL);
    ::kill(leader_, SIGKILL);
    int status = 0;
    while (::waitpid(leader_, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(master_);
    ::close(report_);
    ::close(command_);
}

pid_t TerminalPlr::foreground() const {
    return ::tcgetpgrp(master_);
}

void TerminalPlr::type(const std::string& keys) const {
    writeAll(master_, keys.data(), keys.size());
}

void TerminalPlr::pump(int waitMs) {
    pollfd fds[2] = {{master_, POLLIN, 0}, {report_, POLLIN, 0}};
    if (::poll(fds, 2, waitMs) < 0 && errno != EINTR) throwErrno("poll");
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(master_, buffer, sizeof buffer)) > 0) screen_.append(buffer, static_cast<std::size_t>(n));
    while ((n = ::read(report_, buffer, sizeof buffer)) > 0) reported_.append(buffer, static_cast<std::size_t>(n));
}

bool TerminalPlr::waitUntil(const std::function<bool()>& done, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound * slowdown_;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        pump(5);
    }
    return true;
}

bool TerminalPlr::waitForScreen(const std::string& text, std::chrono::seconds bound) {
    return waitUntil([&] { return screen_.find(text) != std::string::npos; }, bound);
}

bool TerminalPlr::reportArrived() const {
    return reported_.size() - taken_ >= sizeof(int) * 2;
}

std::array<int, 2> TerminalPlr::takeReport() {
    std::array<int, 2> report{};
    std::memcpy(report.data(), reported_.data() + taken_, sizeof(int) * 2);
    taken_ += sizeof(int) * 2;
    return report;
}

std::optional<TerminalPlr::Stop> TerminalPlr::waitForStop(std::chrono::seconds bound) {
    if (finished_ || !waitUntil([&] { return reportArrived(); }, bound)) return std::nullopt;
    int status = 0;
    std::memcpy(&status, reported_.data() + taken_, sizeof status);
    if (!WIFSTOPPED(status)) return std::nullopt;
    const auto [stopped, foreground] = takeReport();
    return Stop{WSTOPSIG(stopped), foreground};
}

void TerminalPlr::resume() const {
    writeAll(command_, "c", 1);
}

TerminalPlr::Ending TerminalPlr::finish(std::chrono::seconds deadline) {
    if (finished_) return ending_;
    bool killed = false;
    for (;;) {
        if (!waitUntil([&] { return reportArrived(); }, deadline)) {
            ::kill(-plr_, SIGKILL);
            killed = true;
            if (!waitUntil([&] { return reportArrived(); }, deadline))
                throw std::runtime_error("TerminalPlr: no report of plr's end");
        }
        const auto [status, foreground] = takeReport();
        if (WIFSTOPPED(status)) {
            // Nobody is going to continue it.
            ::kill(-plr_, SIGKILL);
            killed = true;
            resume();
            continue;
        }
        ending_ = {killed ? 128 + SIGKILL : exitStatusOf(status), foreground};
        finished_ = true;
        return ending_;
    }
}

} // namespace plr::test
