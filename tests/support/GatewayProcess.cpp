/*
 * Starts the gateway binary as a child process through spawnProgram, with standard input from
 * /dev/null and both standard output and standard error going to one numbered log file under the
 * home's root. The constructor then checks every 10 ms until the log holds the "listening on
 * <socket>" line and a connection to the socket succeeds; it throws if the child exits first or 90
 * s pass. stop(), waitForExit() and the destructor share reaped_ and status_, so the child is
 * reaped once and every later call returns the recorded status. output() rereads the log file on
 * each call.
 */
#include "tests/support/GatewayProcess.hpp"

#include "tests/support/PlrRunner.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace plr::test {

namespace {

// A scenario of tens of megabytes takes the sanitizer build some 20 s to load on a quiet core.
constexpr auto kStartLimit = std::chrono::seconds(90);
// How long stop() waits after SIGTERM before it sends SIGKILL to the whole process group.
constexpr auto kStopLimit = std::chrono::seconds(20);
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// Gives each gateway started in this test process a log file of its own: gateway-1.log, then
// gateway-2.log, and so on.
int logCounter = 0;

} // namespace

// Connects and closes at once. It gives false when the path with its terminating NUL does not fit
// sun_path, when no socket can be made, or when connect fails.
bool socketAccepts(const std::filesystem::path& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketPath.string();
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

GatewayProcess::GatewayProcess(const TempHome& home, std::vector<std::string> args, std::filesystem::path socketPath,
                               const std::map<std::string, std::string>& extraEnvironment)
    : socketPath_(std::move(socketPath)),
      logPath_(home.root() / ("gateway-" + std::to_string(++logCounter) + ".log")) {
    // Both output streams get this one descriptor, so output() shows what was written to each of
    // them in the order it was written.
    const int log = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log < 0) throw std::system_error(errno, std::generic_category(), "GatewayProcess: open " + logPath_.string());
    const int noInput = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The parent's copies of both descriptors are closed whether or not the spawn succeeds; the
    // child holds its own duplicates on 0, 1 and 2.
    try {
        pid_ = spawnProgram(PLR_GATEWAY_BINARY, args, environmentOf(home, extraEnvironment), home.root(), noInput, log,
                            log);
    } catch (...) {
        ::close(log);
        ::close(noInput);
        throw;
    }
    ::close(log);
    ::close(noInput);

    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    for (;;) {
        // The gateway announces itself after listen(); the socket accepts a little earlier.
        if (output().find("listening on " + socketPath_.string() + "\n") != std::string::npos &&
            socketAccepts(socketPath_))
            return;
        int status = 0;
        // A child that ended before listening is reaped here, and reaped_ is set, so the status in
        // the message is the real one.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            status_ = exitStatusOf(status);
            throw std::runtime_error("plr-gateway exited with status " + std::to_string(status_) +
                                     " before listening on " + socketPath_.string() + ":\n" + output());
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // A constructor that throws never runs the destructor, so the child must be stopped
            // and reaped here or it would be left running.
            stop();
            throw std::runtime_error("plr-gateway did not listen on " + socketPath_.string() + " within " +
                                     std::to_string(kStartLimit.count()) + " s:\n" + output());
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

GatewayProcess::~GatewayProcess() {
    if (!reaped_) stop();
}

int GatewayProcess::stop() {
    // Once the child is reaped its pid may belong to another process, so no signal is sent again.
    if (reaped_) return status_;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
    int status = 0;
    bool reaped = false;
    for (;;) {
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped = true;
            break;
        }
        // Any waitpid error other than EINTR, such as ECHILD, ends the wait without a status, and
        // status_ becomes -1.
        if (done < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid_, SIGKILL);
            pid_t killed;
            while ((killed = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
            }
            reaped = killed == pid_;
            break;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    reaped_ = true;
    // -1 when the child was never reaped, otherwise the same encoding that exitStatusOf gives.
    status_ = reaped ? exitStatusOf(status) : -1;
    return status_;
}

// Returns the stored status at once when the child has already been reaped by stop() or an earlier
// call.
std::optional<int> GatewayProcess::waitForExit(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!reaped_) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            status_ = exitStatusOf(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(kPollInterval);
    }
    return status_;
}

bool GatewayProcess::processGroupGone() const {
    // Signal 0 to -pid_ only tests whether the group exists. Only ESRCH counts as gone; any other
    // failure, such as EPERM, gives false.
    return ::kill(-pid_, 0) != 0 && errno == ESRCH;
}

std::string GatewayProcess::output() const {
    try {
        // A log that cannot be read, for example one that was removed, yields an empty string
        // rather than an exception.
        return readFile(logPath_);
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace plr::test
