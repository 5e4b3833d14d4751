/*
 * Starts the built plr in the background for end-to-end tests: optionally behind launcher words,
 * with standard input from the caller or /dev/null, and with standard output and error on separate
 * non-blocking pipes. pump is the one reading step. waitForLines and finish call it, and it closes
 * each read end once that stream ends. reaped_ records that waitpid has collected the child, so
 * that sendSignal and the destructor leave that pid alone from then on.
 */
#include "tests/e2e/BackgroundPlr.hpp"

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace plr::test {
namespace {

// Setting -1 marks the stream as ended for pump and for the destructor.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Appends what can be read now; false at end of stream.
bool drain(int fd, std::string& into) {
    // Returns true only on EAGAIN, which means the stream is empty for now but still open. End of
    // stream (0) or any other error returns false, and the caller then closes the descriptor.
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

} // namespace

BackgroundPlr::BackgroundPlr(const TempHome& home, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& extraEnvironment,
                             const std::vector<std::string>& launcher, int input) {
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "BackgroundPlr: pipe2");
    std::string program = PLR_BINARY;
    std::vector<std::string> words = args;
    // Example: launcher {"sh", "-c", "…"} with args {"record"} gives program "sh" and words {"-c",
    // "…", PLR_BINARY, "record"}.
    if (!launcher.empty()) {
        program = launcher.front();
        words.assign(launcher.begin() + 1, launcher.end());
        words.push_back(PLR_BINARY);
        words.insert(words.end(), args.begin(), args.end());
    }
    const int devNull = input < 0 ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
    pid_ = spawnProgram(program, words, environmentOf(home, extraEnvironment), home.root(),
                        input < 0 ? devNull : input, outPipe[1], errPipe[1]);
    // The parent drops its copies of the write ends; while it holds a writer, its reads would
    // never see end of stream.
    if (devNull >= 0) ::close(devNull);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // The read ends are made non-blocking below, so that drain stops at EAGAIN instead of waiting.
    out_ = outPipe[0];
    err_ = errPipe[0];
    ::fcntl(out_, F_SETFL, ::fcntl(out_, F_GETFL) | O_NONBLOCK);
    ::fcntl(err_, F_SETFL, ::fcntl(err_, F_GETFL) | O_NONBLOCK);
}

BackgroundPlr::~BackgroundPlr() {
    // A child that was never reaped is killed and waited for, so that no zombie outlives the
    // object.
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    closeFd(out_);
    closeFd(err_);
}

bool BackgroundPlr::pump(int waitMs) {
    pollfd fds[2];
    nfds_t count = 0;
    // Only streams that are still open are polled; a count of 0 means both have ended.
    if (out_ >= 0) fds[count++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[count++] = {err_, POLLIN, 0};
    if (count == 0) return false;
    // poll is used only to wait. Both streams are then drained whether or not they are ready, and
    // EINTR simply counts as a wake-up.
    if (::poll(fds, count, waitMs) < 0 && errno != EINTR)
        throw std::system_error(errno, std::generic_category(), "BackgroundPlr: poll");
    if (out_ >= 0 && !drain(out_, result_.out)) closeFd(out_);
    if (err_ >= 0 && !drain(err_, result_.err)) closeFd(err_);
    return out_ >= 0 || err_ >= 0;
}

std::string BackgroundPlr::waitForLines(std::size_t count, std::chrono::seconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        std::size_t lines = 0;
        // Line feeds are counted over the whole output on every pass.
        for (const char c : result_.out) lines += c == '\n' ? 1 : 0;
        if (lines >= count) return result_.out;
        if (std::chrono::steady_clock::now() >= end)
            throw std::runtime_error("no " + std::to_string(count) + " lines in time; stdout: " + result_.out +
                                     " stderr: " + result_.err);
        // A false result from pump means both streams have ended, so no more lines can arrive.
        if (!pump(50))
            throw std::runtime_error("plr ended before writing " + std::to_string(count) +
                                     " lines; stdout: " + result_.out + " stderr: " + result_.err);
    }
}

void BackgroundPlr::sendSignal(int signal) const {
    if (!reaped_) ::kill(pid_, signal);
}

RunResult BackgroundPlr::finish(std::chrono::seconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    while (!reaped_) {
        // WNOHANG keeps the loop reading the pipes while it waits, so the child is never stuck
        // writing to a full pipe.
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            result_.status = exitStatusOf(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            reaped_ = true;
            // 128 + SIGKILL (137 on Linux) follows the shell's convention for a process ended by
            // that signal.
            result_.status = 128 + SIGKILL;
            break;
        }
        // Once both pipes are closed, poll with no descriptors just sleeps for 10 ms.
        if (!pump(10)) ::poll(nullptr, 0, 10);
    }
    // After the child is reaped, reading continues until both streams report their end.
    while (pump(0)) {
    }
    return result_;
}

} // namespace plr::test
