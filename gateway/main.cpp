// plr-gateway: a stand-in for the desktop gateway, serving the shared tabs of a scenario file
// on the gateway socket so that plr can be run end to end without the real application.
#include "gateway/Methods.hpp"
#include "gateway/Scenario.hpp"

#include "GatewayCore/Constants.hpp"
#include "GatewayCore/Protocol.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#ifndef PLR_GATEWAY_DEMO_SCENARIO
#error "PLR_GATEWAY_DEMO_SCENARIO must name the demo scenario file"
#endif

namespace {

using plr::gateway::Gateway;

constexpr std::size_t kReadChunk = 8192;
// A request line beyond this is refused rather than buffered without end.
constexpr std::size_t kMaxRequestBytes = 64 * 1024 * 1024;
constexpr int kUsageStatus = 64;

const char* const kUsage =
    "Usage: plr-gateway [--socket PATH] [--scenario FILE] [--audit-log FILE]\n"
    "  --socket PATH     where to listen (default: the gateway socket that plr uses)\n"
    "  --scenario FILE   the shared tabs to serve (default: the demo scenario)\n"
    "  --audit-log FILE  where to append audit lines (default: the gateway's audit log)\n";

int signalPipe[2] = {-1, -1};

extern "C" void onStopSignal(int) {
    const int saved = errno;
    const char byte = 's';
    [[maybe_unused]] const ssize_t ignored = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

struct Options {
    std::string socketPath;
    std::string scenarioPath = PLR_GATEWAY_DEMO_SCENARIO;
    std::string auditLog;
};

// Connections in progress. Stopping ends their reading side only, so that no worker stays blocked
// in a read while a reply under way (a wait cut short) still goes out.
class Connections {
public:
    void add(int fd) {
        std::lock_guard lock(mutex_);
        open_.insert(fd);
    }
    void close(int fd) {
        std::lock_guard lock(mutex_);
        open_.erase(fd);
        ::close(fd);
    }
    void stopReading() {
        std::lock_guard lock(mutex_);
        for (const int fd : open_) ::shutdown(fd, SHUT_RD);
    }

private:
    std::mutex mutex_;
    std::set<int> open_;
};

void sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the client has gone; nothing to tell it
        sent += static_cast<std::size_t>(n);
    }
}

// One request per connection: the bytes up to the first line feed (or up to the end of the
// stream), one reply line, close.
void serveConnection(int fd, Gateway& gateway, Connections& connections) {
    std::string line;
    bool complete = false;
    char buffer[kReadChunk];
    while (!complete) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const auto* newline = static_cast<const char*>(std::memchr(buffer, '\n', static_cast<std::size_t>(n)));
        line.append(buffer, newline != nullptr ? static_cast<std::size_t>(newline - buffer) : static_cast<std::size_t>(n));
        complete = newline != nullptr;
        if (line.size() > kMaxRequestBytes) {
            const GatewayCore::CLIResponse refusal(
                "", std::nullopt, GatewayCore::ErrorPayload("bad_request", "Request line is too long"));
            sendAll(fd, refusal.encode().dump() + "\n");
            connections.close(fd);
            return;
        }
    }
    if (complete || !line.empty()) sendAll(fd, gateway.handleLine(line) + "\n");
    connections.close(fd);
}

bool parseArguments(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) {
                std::cerr << "plr-gateway: " << arg << " needs a value\n" << kUsage;
                return false;
            }
            into = argv[++i];
            return true;
        };
        if (arg == "--socket") {
            if (!value(options.socketPath)) return false;
        } else if (arg == "--scenario") {
            if (!value(options.scenarioPath)) return false;
        } else if (arg == "--audit-log") {
            if (!value(options.auditLog)) return false;
        } else if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            std::exit(0);
        } else {
            std::cerr << "plr-gateway: unknown argument " << arg << "\n" << kUsage;
            return false;
        }
    }
    return true;
}

// Listens on `path`, replacing a socket file that nobody serves any more. -1 after reporting why not.
int listenOn(const std::string& path, struct stat& bound) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        std::cerr << "plr-gateway: socket path too long: " << path << "\n";
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    // A private folder, as the gateway's own support directory is.
    if (const auto parent = std::filesystem::path(path).parent_path(); !parent.empty()) {
        std::error_code ec;
        if (std::filesystem::create_directories(parent, ec)) ::chmod(parent.c_str(), 0700);
    }

    struct stat existing{};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            std::cerr << "plr-gateway: " << path << " exists and is not a socket; not touching it\n";
            return -1;
        }
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        if (probe >= 0) ::close(probe);
        if (live) {
            std::cerr << "plr-gateway: another gateway is already listening on " << path << "\n";
            return -1;
        }
        ::unlink(path.c_str());
    }

    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        std::cerr << "plr-gateway: socket: " << std::strerror(errno) << "\n";
        return -1;
    }
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0) {
        std::cerr << "plr-gateway: cannot listen on " << path << ": " << std::strerror(errno) << "\n";
        ::close(listener);
        return -1;
    }
    ::chmod(path.c_str(), 0600);
    ::stat(path.c_str(), &bound);
    return listener;
}

// Removes the socket file unless another process has replaced it meanwhile.
void removeSocket(const std::string& path, const struct stat& bound) {
    struct stat now{};
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == bound.st_dev && now.st_ino == bound.st_ino)
        ::unlink(path.c_str());
}

struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseArguments(argc, argv, options)) return kUsageStatus;

    plr::gateway::Scenario scenario;
    try {
        scenario = plr::gateway::loadScenario(options.scenarioPath);
    } catch (const std::exception& error) {
        std::cerr << "plr-gateway: scenario " << error.what() << "\n";
        return 1;
    }

    std::signal(SIGPIPE, SIG_IGN);
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::cerr << "plr-gateway: pipe: " << std::strerror(errno) << "\n";
        return 1;
    }
    struct sigaction action{};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    try {
        if (options.socketPath.empty()) options.socketPath = PLRConstants::udsPath();
        if (options.auditLog.empty()) options.auditLog = PLRConstants::auditLogPath();
    } catch (const std::exception& error) {
        std::cerr << "plr-gateway: " << error.what() << "\n";
        return 1;
    }

    struct stat bound{};
    const int listener = listenOn(options.socketPath, bound);
    if (listener < 0) return 1;

    Gateway gateway(std::move(scenario), {options.auditLog, options.socketPath});
    Connections connections;
    std::list<Worker> workers;
    std::cerr << "listening on " << options.socketPath << std::endl;

    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {signalPipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            std::cerr << "plr-gateway: poll: " << std::strerror(errno) << "\n";
            break;
        }
        if (fds[1].revents != 0) break;
        workers.remove_if([](Worker& worker) {
            if (!worker.done->load()) return false;
            worker.thread.join();
            return true;
        });
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;  // the client gave up before being accepted
        connections.add(connection);
        Worker& worker = workers.emplace_back();
        worker.thread = std::thread([&gateway, &connections, connection, done = worker.done] {
            serveConnection(connection, gateway, connections);
            done->store(true);
        });
    }

    ::close(listener);
    removeSocket(options.socketPath, bound);
    gateway.shutdown();
    connections.stopReading();
    for (auto& worker : workers) worker.thread.join();
    return 0;
}
