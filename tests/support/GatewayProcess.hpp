#pragma once

#include "tests/support/TempHome.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace plr::test {

// The built plr-gateway, run as a child process in a process group of its own with the home's
// environment. The constructor returns once the socket accepts connections and throws
// std::runtime_error (with what the gateway wrote on standard error) when it does not come up.
class GatewayProcess {
public:
    GatewayProcess(const TempHome& home, std::vector<std::string> args, std::filesystem::path socketPath,
                   const std::map<std::string, std::string>& extraEnvironment = {});
    ~GatewayProcess();
    GatewayProcess(const GatewayProcess&) = delete;
    GatewayProcess& operator=(const GatewayProcess&) = delete;

    // SIGTERM, then reaps it; a gateway that has not ended after a bounded wait is killed. The
    // exit status, or 128 + the signal that ended it. Later calls return the same status.
    int stop();
    bool stopped() const { return reaped_; }
    // Reaps the gateway once it has ended by itself (or by a signal the test sent), waiting at
    // most `limit`: its status as stop() gives it, or nothing when it is still running.
    std::optional<int> waitForExit(std::chrono::seconds limit);
    // True when nothing of the gateway's process group is left (only meaningful after stop()).
    bool processGroupGone() const;

    // Everything the gateway wrote on standard output and standard error so far.
    std::string output() const;
    const std::filesystem::path& socketPath() const { return socketPath_; }
    pid_t pid() const { return pid_; }

private:
    std::filesystem::path socketPath_;
    std::filesystem::path logPath_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

// True when a connection to `socketPath` can be made now.
bool socketAccepts(const std::filesystem::path& socketPath);

} // namespace plr::test
