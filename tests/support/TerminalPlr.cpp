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

// The session leader, in the child of fork: only async-signal-safe calls, as the test process
// may run other threads. Starts plr as a shell with job control starts a foreground command,
// then reports its process id, its wait status and the foreground group once it has ended.
[[noreturn]] void leadSession(const char* program, char* const* argv, char* const* envp, const char* cwd,
                              int report) {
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
        sigset_t ttou;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        ::sigprocmask(SIG_BLOCK, &ttou, nullptr);
        ::tcsetpgrp(STDIN_FILENO, ::getpid());
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::chdir(cwd) != 0) ::_exit(126);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        ::closefrom(STDERR_FILENO + 1);  // whatever the test process left open without close-on-exec
#endif
        ::execve(program, argv, envp);
        ::_exit(127);
    }
    ::setpgid(plr, plr);
    writeAll(report, &plr, sizeof plr);
    int status = 0;
    while (::waitpid(plr, &status, 0) < 0)
        if (errno != EINTR) ::_exit(126);
    const int ending[2] = {status, static_cast<int>(::tcgetpgrp(STDIN_FILENO))};
    writeAll(report, ending, sizeof ending);
    ::_exit(0);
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
    if (::pipe2(reportPipe, O_CLOEXEC) != 0) throwErrno("pipe2");
    leader_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (leader_ == 0) leadSession(words.front().c_str(), argv.data(), envp.data(), cwd.c_str(), reportPipe[1]);
    const int forkError = errno;
    ::close(reportPipe[1]);
    report_ = reportPipe[0];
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

TerminalPlr::Ending TerminalPlr::finish(std::chrono::seconds deadline) {
    if (finished_) return ending_;
    int ending[2] = {0, 0};
    const bool reported = waitUntil([&] { return reported_.size() >= sizeof ending; }, deadline);
    if (!reported) {
        ::kill(-plr_, SIGKILL);
        waitUntil([&] { return reported_.size() >= sizeof ending; }, deadline);
    }
    if (reported_.size() < sizeof ending) throw std::runtime_error("TerminalPlr: no report of plr's end");
    std::memcpy(ending, reported_.data(), sizeof ending);
    ending_ = {reported ? exitStatusOf(ending[0]) : 128 + SIGKILL, ending[1]};
    finished_ = true;
    return ending_;
}

} // namespace plr::test
