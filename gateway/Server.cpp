#include "gateway/Server.hpp"

#include "GatewayCore/Protocol.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plr::gateway {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 65536;

[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::string errorLine(const std::string& code, const std::string& message) {
    const GatewayCore::CLIResponse reply("", std::nullopt, GatewayCore::ErrorPayload(code, message));
    return reply.encode().dump() + "\n";
}

// Request lines in, reply lines out; each finished reply is announced by a byte on `wakeFd`.
class WorkerPool {
public:
    WorkerPool(Gateway& gateway, int wakeFd) : gateway_(gateway), wakeFd_(wakeFd) {
        try {
            for (std::size_t i = 0; i < workerThreads; ++i) threads_.emplace_back([this] { work(); });
        } catch (...) {
            stop();
            throw;
        }
    }
    ~WorkerPool() { stop(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(std::uint64_t connection, std::string line) {
        {
            std::lock_guard lock(mutex_);
            jobs_.emplace_back(connection, std::move(line));
        }
        wakeWorker_.notify_one();
    }

    std::vector<std::pair<std::uint64_t, std::string>> takeReplies() {
        std::lock_guard lock(mutex_);
        return std::exchange(replies_, {});
    }

    // Waiting jobs are dropped; the ones in hand finish first (the gateway's waits end on its
    // shutdown, so that is quick).
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            jobs_.clear();
        }
        wakeWorker_.notify_all();
        for (auto& thread : threads_)
            if (thread.joinable()) thread.join();
    }

private:
    void work() {
        for (;;) {
            std::pair<std::uint64_t, std::string> job;
            {
                std::unique_lock lock(mutex_);
                wakeWorker_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (stopping_) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            std::string reply;
            try {
                reply = gateway_.handleLine(job.second) + "\n";
            } catch (const std::exception& error) {
                reply = errorLine("internal_error", error.what());
            }
            job.second = std::string();  // the request's memory goes before the reply waits
            {
                std::lock_guard lock(mutex_);
                replies_.emplace_back(job.first, std::move(reply));
            }
            const char byte = 'r';
            [[maybe_unused]] const ssize_t ignored = ::write(wakeFd_, &byte, 1);  // full: already awake
        }
    }

    Gateway& gateway_;
    int wakeFd_;
    std::mutex mutex_;
    std::condition_variable wakeWorker_;
    bool stopping_ = false;
    std::deque<std::pair<std::uint64_t, std::string>> jobs_;
    std::vector<std::pair<std::uint64_t, std::string>> replies_;
    std::vector<std::thread> threads_;
};

struct Connection {
    enum class Phase {
        reading,   // collecting the request line
        handling,  // at a worker
        writing,   // the reply going out
        draining,  // reply sent after a refused line: reading to the end so the client sees it
    };

    int fd = -1;
    Phase phase = Phase::reading;
    std::string input;
    std::string output;
    std::size_t written = 0;
    bool drainAfterReply = false;
    Clock::time_point deadline;
};

class Server {
public:
    Server(int listener, int stopFd, Gateway& gateway) : listener_(listener), stopFd_(stopFd), gateway_(gateway) {
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throwErrno("pipe");
        const int flags = ::fcntl(listener_, F_GETFL);
        if (flags < 0 || ::fcntl(listener_, F_SETFL, flags | O_NONBLOCK) != 0) throwErrno("fcntl");
        pool_.emplace(gateway_, wake_[1]);
    }

    ~Server() {
        gateway_.shutdown();  // ends the waits that workers may be in, also when leaving by an error
        pool_.reset();        // no worker touches the wake pipe any more
        for (auto& [id, connection] : connections_) ::close(connection.fd);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    void run(const std::function<void()>& stopListening) {
        for (;;) {
            pollOnce();
            const auto now = Clock::now();
            if (stopRequested() && !stopping_) beginStop(stopListening, now);
            collectReplies(now);
            if (!stopping_ && (fds_[2].revents & POLLIN) != 0) acceptAll(now);
            serviceConnections(now);
            if (stopping_ && (connections_.empty() || now >= stopDeadline_)) return;
        }
    }

private:
    static constexpr std::size_t kFixedFds = 3;  // stop pipe, wake pipe, listener

    void pollOnce() {
        fds_.clear();
        ids_.clear();
        fds_.push_back({stopFd_, stopping_ ? short(0) : short(POLLIN), 0});
        fds_.push_back({wake_[0], POLLIN, 0});
        fds_.push_back({stopping_ ? -1 : listener_, POLLIN, 0});
        auto earliest = stopping_ ? stopDeadline_ : Clock::time_point::max();
        for (auto& [id, connection] : connections_) {
            short events = 0;
            switch (connection.phase) {
            case Connection::Phase::reading:
            case Connection::Phase::draining: events = POLLIN; break;
            case Connection::Phase::writing: events = POLLOUT; break;
            case Connection::Phase::handling: break;  // hang-ups show when the reply is written
            }
            fds_.push_back({connection.phase == Connection::Phase::handling ? -1 : connection.fd, events, 0});
            ids_.push_back(id);
            if (connection.phase != Connection::Phase::handling) earliest = std::min(earliest, connection.deadline);
        }
        int timeout = -1;
        if (earliest != Clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(earliest - Clock::now()).count();
            timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60000));
        }
        if (::poll(fds_.data(), fds_.size(), timeout) < 0) {
            if (errno != EINTR) throwErrno("poll");
            for (auto& fd : fds_) fd.revents = 0;
        }
    }

    bool stopRequested() const { return (fds_[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0; }

    // Nothing new is read or accepted; replies under way get the grace period.
    void beginStop(const std::function<void()>& stopListening, Clock::time_point now) {
        stopping_ = true;
        stopDeadline_ = now + stopGrace;
        if (stopListening) stopListening();
        gateway_.shutdown();
        for (auto it = connections_.begin(); it != connections_.end();) {
            const auto phase = it->second.phase;
            if (phase == Connection::Phase::reading || phase == Connection::Phase::draining) {
                ::close(it->second.fd);
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void collectReplies(Clock::time_point now) {
        if ((fds_[1].revents & POLLIN) == 0) return;
        char bytes[256];
        while (::read(wake_[0], bytes, sizeof bytes) > 0) {
        }
        for (auto& [id, reply] : pool_->takeReplies()) {
            const auto it = connections_.find(id);
            if (it == connections_.end()) continue;
            startReply(it->second, std::move(reply), now);
        }
    }

    void acceptAll(Clock::time_point now) {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;  // none left, or out of descriptors: the rest wait in the backlog
            }
            if (connections_.size() >= maxConnections) {
                refuse(fd);
                continue;
            }
            Connection connection;
            connection.fd = fd;
            connection.deadline = now + clientTimeout;
            connections_.emplace(nextId_++, std::move(connection));
        }
    }

    // Over the bound: whatever the client has sent already is read (so that closing does not
    // reset the connection before it sees the answer), then one error line, then close.
    static void refuse(int fd) {
        char buffer[4096];
        while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
        const std::string line = errorLine(
            "gateway_busy", "The gateway has " + std::to_string(maxConnections) + " connections open; try again");
        [[maybe_unused]] const ssize_t ignored = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
    }

    void serviceConnections(Clock::time_point now) {
        for (std::size_t i = kFixedFds; i < fds_.size(); ++i) {
            const auto it = connections_.find(ids_[i - kFixedFds]);
            if (it == connections_.end()) continue;
            Connection& connection = it->second;
            bool keep = true;
            if (fds_[i].revents != 0) {
                switch (connection.phase) {
                case Connection::Phase::reading: keep = readRequest(it->first, connection, now); break;
                case Connection::Phase::writing: keep = writeReply(connection, now); break;
                case Connection::Phase::draining: keep = drain(connection); break;
                case Connection::Phase::handling: break;
                }
            }
            if (keep && connection.phase != Connection::Phase::handling && now >= connection.deadline) keep = false;
            if (!keep) {
                ::close(connection.fd);
                connections_.erase(it);
            }
        }
    }

    // One request per connection: the bytes up to the first line feed, or up to the end of the
    // stream when the client closes its side without one.
    bool readRequest(std::uint64_t id, Connection& connection, Clock::time_point now) {
        char buffer[kReadChunk];
        for (;;) {
            const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno == EAGAIN || errno == EWOULDBLOCK;
            }
            if (n == 0) {
                if (connection.input.empty()) return false;
                submit(id, connection);
                return true;
            }
            const auto* newline = static_cast<const char*>(std::memchr(buffer, '\n', static_cast<std::size_t>(n)));
            const std::size_t take = newline != nullptr ? static_cast<std::size_t>(newline - buffer) : static_cast<std::size_t>(n);
            if (connection.input.size() + take > maxRequestBytes) {
                connection.input = std::string();
                connection.drainAfterReply = newline == nullptr;
                startReply(connection,
                           errorLine("bad_request", "Request line is longer than " +
                                                        std::to_string(maxRequestBytes) + " bytes"),
                           now);
                return writeReply(connection, now);
            }
            connection.input.append(buffer, take);
            if (newline != nullptr) {
                submit(id, connection);
                return true;
            }
        }
    }

    void submit(std::uint64_t id, Connection& connection) {
        connection.phase = Connection::Phase::handling;
        pool_->submit(id, std::exchange(connection.input, std::string()));
    }

    static void startReply(Connection& connection, std::string reply, Clock::time_point now) {
        connection.phase = Connection::Phase::writing;
        connection.output = std::move(reply);
        connection.written = 0;
        connection.deadline = now + clientTimeout;
    }

    bool writeReply(Connection& connection, Clock::time_point now) {
        while (connection.written < connection.output.size()) {
            const ssize_t n = ::send(connection.fd, connection.output.data() + connection.written,
                                     connection.output.size() - connection.written, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno == EAGAIN || errno == EWOULDBLOCK;  // else the client has gone
            }
            connection.written += static_cast<std::size_t>(n);
            connection.deadline = now + clientTimeout;
        }
        if (!connection.drainAfterReply || stopping_) return false;
        connection.output = std::string();
        connection.phase = Connection::Phase::draining;
        ::shutdown(connection.fd, SHUT_WR);
        return true;
    }

    static bool drain(Connection& connection) {
        char buffer[kReadChunk];
        for (;;) {
            const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }

    int listener_;
    int stopFd_;
    Gateway& gateway_;
    int wake_[2] = {-1, -1};
    std::optional<WorkerPool> pool_;
    std::map<std::uint64_t, Connection> connections_;
    std::uint64_t nextId_ = 1;
    bool stopping_ = false;
    Clock::time_point stopDeadline_;
    std::vector<pollfd> fds_;
    std::vector<std::uint64_t> ids_;
};

} // namespace

void serve(int listener, int stopFd, Gateway& gateway, const std::function<void()>& stopListening) {
    Server server(listener, stopFd, gateway);
    server.run(stopListening);
}

} // namespace plr::gateway
