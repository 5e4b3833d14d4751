// plr-gateway: a stand-in for the desktop gateway, serving the shared tabs of a scenario file
// on the gateway socket so that plr can be run end to end without the real application.
#include "gateway/Methods.hpp"
#include "gateway/Scenario.hpp"
#include "gateway/Server.hpp"

#include "GatewayCore/Constants.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#ifndef PLR_GATEWAY_DEMO_SCENARIO
#error "PLR_GATEWAY_DEMO_SCENARIO must name the demo scenario file"
#endif

namespace {

using plr::gateway::Gateway;

// Status main returns when parseArguments rejects the command line; --help ends the process with 0
// instead, before anything else is set up.
constexpr int kUsageStatus = 64;
// plr's limit for the socket path, its terminating NUL not counted; one limit on every platform.
constexpr std::size_t kMaxSocketPathBytes = 103;

// Printed to standard output for -h or --help, and to standard error after each rejected argument,
// so every rejection shows the full usage.
const char* const kUsage =
    "Usage: plr-gateway [--socket PATH] [--scenario FILE] [--audit-log FILE] [--client-timeout SECONDS]\n"
    "  --socket PATH     where to listen (default: the gateway socket that plr uses)\n"
    "  --scenario FILE   the shared tabs to serve (default: the demo scenario)\n"
    "  --audit-log FILE  where to append audit lines (default: the gateway's audit log)\n"
    "  --client-timeout SECONDS\n"
    "                    how long a client may take to send its request or leave a reply unread\n"
    "                    (default: 30; 1 to 86400)\n";

// Self-pipe between onStopSignal and serve: the handler writes to end [1], and end [0] is handed
// to serve as stopFd, which ends serving once a byte makes it readable. Both ends stay -1 until
// main creates them, which it does before installing the handler.
int signalPipe[2] = {-1, -1};

// Does nothing but a write(), which a signal handler may call, and restores errno so the
// interrupted code never sees the write's error. A failed write is ignored: the pipe is
// non-blocking, so a full pipe makes the handler return at once, and the bytes already in it keep
// stopFd readable.
extern "C" void onStopSignal(int) {
    const int saved = errno;
    const char byte = 's';
    [[maybe_unused]] const ssize_t ignored = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

// Empty socketPath and auditLog mean "not given": main fills them from PLRConstants only after
// parsing, so a rejected command line never reaches those lookups.
struct Options {
    std::string socketPath;
    std::string scenarioPath = PLR_GATEWAY_DEMO_SCENARIO;
    std::string auditLog;
    std::chrono::milliseconds clientTimeout = plr::gateway::defaultClientTimeout;
};

// Whole seconds from 1 to a day.
std::optional<std::chrono::seconds> parseSeconds(const std::string& text) {
    // from_chars rejects a '+' sign, leading spaces and an empty text, and the end check rejects
    // trailing text, so "30s" or " 30" fails; a number too big for int fails with
    // result_out_of_range. Example: "0" and "86401" give nullopt, "86400" gives one day.
    int seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > 86400)
        return std::nullopt;
    return std::chrono::seconds(seconds);
}

bool parseArguments(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value and moves i past it, so the loop never
        // reads a value as an option; a repeated option keeps its last value.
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
        } else if (arg == "--client-timeout") {
            std::string text;
            if (!value(text)) return false;
            const auto seconds = parseSeconds(text);
            if (!seconds) {
                std::cerr << "plr-gateway: --client-timeout takes whole seconds from 1 to 86400, not " << text << "\n"
                          << kUsage;
                return false;
            }
            options.clientTimeout = *seconds;
        } else if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            // Exits at once, so arguments after --help are neither parsed nor checked.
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
    static_assert(kMaxSocketPathBytes < sizeof address.sun_path);
    if (path.size() > kMaxSocketPathBytes) {
        std::cerr << "plr-gateway: socket path too long (" << path.size() << " bytes, at most "
                  << kMaxSocketPathBytes << "): " << path << "\n";
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    // A private folder, as the gateway's own support directory is.
    if (const auto parent = std::filesystem::path(path).parent_path(); !parent.empty()) {
        std::error_code ec;
        if (std::filesystem::create_directories(parent, ec)) ::chmod(parent.c_str(), 0700);
    }

    struct stat existing{};
    // lstat does not follow a symbolic link, so a link at the path counts as not a socket and is
    // left alone.
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            std::cerr << "plr-gateway: " << path << " exists and is not a socket; not touching it\n";
            return -1;
        }
        // A socket file counts as served only when a connect succeeds; otherwise it is taken as
        // left over from a gateway that is gone, and it is unlinked so that bind can reuse the
        // name.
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
    // The 0600 mode and the device and inode stored in `bound` just above are taken after bind,
    // which is what creates the socket file; removeSocket later compares against them.
    return listener;
}

// Removes the socket file unless another process has replaced it meanwhile.
void removeSocket(const std::string& path, const struct stat& bound) {
    // Device and inode must both match what listenOn recorded: a gateway that later bound the same
    // path made a new file with a different inode, and that socket stays.
    struct stat now{};
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == bound.st_dev && now.st_ino == bound.st_ino)
        ::unlink(path.c_str());
}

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

    // Large buffers (screenshots, replies) straight from the system and back to it when freed:
    // with the threshold left to adapt, freed replies stay in the workers' heaps and the
    // gateway's size no longer follows the bound on what it holds.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);

    // Writing to a client that has hung up then fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // The pipe exists before any handler is installed, so onStopSignal never writes to descriptor
    // -1.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::cerr << "plr-gateway: pipe: " << std::strerror(errno) << "\n";
        return 1;
    }
    struct sigaction action{};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // SIGHUP too: the terminal that started the gateway has closed, and the socket file must go.
    for (const int stopSignal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(stopSignal, &action, nullptr);

    try {
        // Default paths come from PLRConstants, which may throw; that ends the gateway with status
        // 1 before any socket exists.
        if (options.socketPath.empty()) options.socketPath = PLRConstants::udsPath();
        if (options.auditLog.empty()) options.auditLog = PLRConstants::auditLogPath();
    } catch (const std::exception& error) {
        std::cerr << "plr-gateway: " << error.what() << "\n";
        return 1;
    }

    struct stat bound{};
    // Handlers are installed first, so a stop signal that arrives before serve starts leaves its
    // byte in the pipe, and serve stops at once.
    const int listener = listenOn(options.socketPath, bound);
    if (listener < 0) return 1;

    Gateway gateway(std::move(scenario), {options.auditLog, options.socketPath});
    std::cerr << "listening on " << options.socketPath << std::endl;
    // removeName unlinks the socket file at most once: serve calls it when a stop begins, and main
    // calls it again if serve throws, when it may not have run yet.
    bool named = true;
    auto removeName = [&] {
        if (!named) return;
        named = false;
        removeSocket(options.socketPath, bound);
    };
    try {
        plr::gateway::serve(listener, signalPipe[0], gateway, removeName, options.clientTimeout);
    } catch (const std::exception& error) {
        removeName();
        std::cerr << "plr-gateway: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
