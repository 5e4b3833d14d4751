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
#include <variant>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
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
    return reply.encode().dump();
}

std::string busyLine() {
    return errorLine("gateway_busy",
                     "The gateway has " + std::to_string(maxConnections) + " connections open; try again");
}

GatewayCore::ErrorPayload tooManyWaits() {
    return {"gateway_busy", "The gateway holds " + std::to_string(maxParkedWaits) + " waits; try again"};
}

GatewayCore::ErrorPayload tooMuchKeptAside() {
    return {"gateway_busy", "The waits and screenshots that the gateway holds take " +
                                std::to_string(maxParkedBytes / (1024 * 1024)) + " MiB; try again"};
}

GatewayCore::ErrorPayload tooManyScreenshots() {
    return {"gateway_busy",
            "The gateway holds " + std::to_string(maxQueuedScreenshots) + " screenshots to draw; try again"};
}

GatewayCore::ErrorPayload tooLarge(std::size_t cost) {
    constexpr std::size_t MiB = 1024 * 1024;
    return {"reply_too_large", "Answering this request would take " + std::to_string((cost + MiB - 1) / MiB) +
                                   " MiB, more than the " + std::to_string(maxHeldBytes / MiB) +
                                   " MiB that the gateway holds at once"};
}

const GatewayCore::ErrorPayload stoppingError("gateway_stopping", "The gateway is stopping");

std::string stoppingLine() { return errorLine(stoppingError.code(), stoppingError.message()); }

// What a worker comes back with: a reply line, a request to keep aside, or a line measured by
// the first pass or a reply planned, waiting for room under the memory bound.
using Outcome = std::variant<std::string, PendingWait, PendingScreenshot, PendingReply, MeasuredLine>;

template <class... Kinds>
Outcome widened(std::variant<Kinds...> outcome) {
    return std::visit([](auto&& kind) -> Outcome { return std::move(kind); }, std::move(outcome));
}

// What `work` comes to, or an "internal_error" reply when it throws.
template <class Work>
Outcome guarded(Work&& work) {
    try {
        return work();
    } catch (const std::exception& error) {
        return errorLine("internal_error", error.what());
    }
}

// Work in, outcomes out; each outcome is announced by a byte on `wakeFd`.
class WorkerPool {
public:
    using Work = std::function<Outcome()>;
    using Done = std::pair<std::uint64_t, Outcome>;

    explicit WorkerPool(int wakeFd) : wakeFd_(wakeFd) {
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

    void submit(std::uint64_t connection, Work work) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back({connection, std::move(work)});
        }
        wakeWorker_.notify_one();
    }

    std::vector<Done> takeOutcomes() {
        std::lock_guard lock(mutex_);
        return std::exchange(outcomes_, {});
    }

    // Waiting jobs are dropped; the ones in hand finish first (none of them blocks).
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
    struct Job {
        std::uint64_t connection;
        Work work;
    };

    void work() {
        for (;;) {
            std::optional<Job> job;
            {
                std::unique_lock lock(mutex_);
                wakeWorker_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (stopping_) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            Outcome outcome = guarded(job->work);
            const std::uint64_t connection = job->connection;
            job.reset();  // the request's memory goes before the reply waits
            {
                std::lock_guard lock(mutex_);
                outcomes_.emplace_back(connection, std::move(outcome));
            }
            const char byte = 'r';
            [[maybe_unused]] const ssize_t ignored = ::write(wakeFd_, &byte, 1);  // full: already awake
        }
    }

    int wakeFd_;
    std::mutex mutex_;
    std::condition_variable wakeWorker_;
    bool stopping_ = false;
    std::deque<Job> jobs_;
    std::vector<Done> outcomes_;
    std::vector<std::thread> threads_;
};

struct Connection {
    enum class Phase {
        reading,    // collecting the request line
        measuring,  // at a worker for the first pass over the line
        admitting,  // measured, or its reply planned, waiting for room under the memory bound
        handling,   // at a worker
        waiting,    // a wait_tab kept aside until it may have ended, not counted as served
        queued,     // a screenshot kept aside until its turn to be drawn, not counted as served
        drawing,    // the screenshot at a worker
        writing,    // the reply going out
        draining,   // reply sent after a refused line: reading to the end so the client sees it
    };

    int fd = -1;
    Phase phase = Phase::reading;
    // Over the connection bound: its request line is read and dropped, then answered busy.
    bool busy = false;
    std::string input;
    std::string output;
    std::size_t written = 0;
    bool drainAfterReply = false;
    Clock::time_point deadline;
    std::optional<MeasuredLine> measured;
    std::optional<PendingReply> reply;
    std::optional<PendingWait> wait;
    std::optional<PendingScreenshot> screenshot;
    // Counted against maxHeldBytes: the line while it is measured, then what handling or
    // drawing it holds (or, kept aside, what the request holds), then the reply until it has
    // been sent; nothing while it waits for its turn.
    std::size_t held = 0;

    bool parked() const { return phase == Phase::waiting || phase == Phase::queued; }
};

class Server {
public:
    Server(int listener, int stopFd, Gateway& gateway, std::chrono::milliseconds clientTimeout)
        : listener_(listener), stopFd_(stopFd), gateway_(gateway), clientTimeout_(clientTimeout) {
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throwErrno("pipe");
        const int flags = ::fcntl(listener_, F_GETFL);
        if (flags < 0 || ::fcntl(listener_, F_SETFL, flags | O_NONBLOCK) != 0) throwErrno("fcntl");
        pool_.emplace(wake_[1]);
    }

    ~Server() {
        gateway_.shutdown();
        pool_.reset();  // no worker touches the wake pipe any more
        if (listener_ >= 0) ::close(listener_);
        for (auto& [id, connection] : connections_) ::close(connection.fd);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    void run(const std::function<void()>& removeName) {
        for (;;) {
            pollOnce();
            const auto now = Clock::now();
            if (stopRequested() && !stopping_) beginStop(removeName, now);
            collectOutcomes(now);
            if ((fds_[2].revents & POLLIN) != 0) acceptAll(now);
            serviceConnections(now);
            resumeWaits(now);
            admitLines(now);
            drawNext();
            trimWhenIdle();
            if (stopping_ && (connections_.empty() || now >= stopDeadline_)) return;
        }
    }

private:
    static constexpr std::size_t kFixedFds = 3;  // stop pipe, wake pipe, listener

    bool listening(Clock::time_point now) const {
        return !stopping_ && now >= acceptResumes_ && connections_.size() - parked() < maxConnections + maxBusyConnections;
    }

    std::size_t count(Connection::Phase phase) const {
        return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(), [&](const auto& entry) {
            return entry.second.phase == phase;
        }));
    }

    std::size_t parked() const { return count(Connection::Phase::waiting) + count(Connection::Phase::queued); }

    std::size_t heldBytes() const {
        std::size_t held = 0;
        for (const auto& [id, connection] : connections_) held += connection.held;
        return held;
    }

    // What the waits and screenshots kept aside hold.
    std::size_t parkedBytes() const {
        std::size_t held = 0;
        for (const auto& [id, connection] : connections_)
            if (connection.parked()) held += connection.held;
        return held;
    }

    void pollOnce() {
        const auto now = Clock::now();
        const bool readingRequests = heldBytes() < maxHeldBytes;
        fds_.clear();
        ids_.clear();
        fds_.push_back({stopFd_, stopping_ ? short(0) : short(POLLIN), 0});
        fds_.push_back({wake_[0], POLLIN, 0});
        fds_.push_back({listening(now) ? listener_ : -1, POLLIN, 0});
        auto earliest = stopping_ ? stopDeadline_ : Clock::time_point::max();
        if (!stopping_ && now < acceptResumes_) earliest = std::min(earliest, acceptResumes_);
        for (auto& [id, connection] : connections_) {
            pollfd entry{connection.fd, 0, 0};
            switch (connection.phase) {
            case Connection::Phase::reading:
                if (readingRequests || connection.busy) {
                    entry.events = POLLIN;
                } else {
                    // Not the client's delay: its time starts again when reading does.
                    entry.fd = -1;
                    connection.deadline = std::max(connection.deadline, now + clientTimeout_);
                }
                break;
            case Connection::Phase::draining: entry.events = POLLIN; break;
            case Connection::Phase::writing: entry.events = POLLOUT; break;
            case Connection::Phase::waiting:
            case Connection::Phase::queued: break;  // hang-ups are reported without asking
            case Connection::Phase::measuring:
            case Connection::Phase::admitting:
            case Connection::Phase::handling:
            case Connection::Phase::drawing: entry.fd = -1; break;  // hang-ups show when the reply is written
            }
            fds_.push_back(entry);
            ids_.push_back(id);
            if (connection.phase == Connection::Phase::waiting)
                earliest = std::min(earliest, connection.wait->deadline());
            else if (entry.fd >= 0 && entry.events != 0)
                earliest = std::min(earliest, connection.deadline);
        }
        int timeout = -1;
        if (earliest != Clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(earliest - now).count();
            timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60000));
        }
        if (::poll(fds_.data(), fds_.size(), timeout) < 0) {
            if (errno != EINTR) throwErrno("poll");
            for (auto& fd : fds_) fd.revents = 0;
        }
    }

    bool stopRequested() const { return (fds_[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0; }

    // Every client that connected before the stop gets one whole line: a request not begun is
    // answered "gateway_stopping" (so are the clients still in the listen backlog, taken in once
    // new ones are refused), a reply under way goes out whole. The gateway's waits and the
    // screenshots not yet drawn end with "gateway_stopping" too.
    void beginStop(const std::function<void()>& removeName, Clock::time_point now) {
        stopping_ = true;
        stopDeadline_ = now + stopLimit;
        drainsEnd_ = now + stopGrace;
        if (removeName) removeName();
        // Connects still on their way are refused from here on; the backlog can be taken in whole.
        ::shutdown(listener_, SHUT_RD);
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                break;
            }
            Connection connection;
            connection.fd = fd;
            connections_.emplace(nextId_++, std::move(connection));
        }
        ::close(listener_);
        listener_ = -1;
        gateway_.shutdown();
        for (auto& [id, connection] : connections_) {
            switch (connection.phase) {
            case Connection::Phase::reading:
                // It may still be writing its line: read to its end, so that it sees the answer.
                connection.drainAfterReply = true;
                startReply(connection, stoppingLine(), now);
                break;
            case Connection::Phase::admitting:
                startReply(connection, connection.reply ? gateway_.refuse(*connection.reply, stoppingError) : stoppingLine(), now);
                break;
            case Connection::Phase::queued: startReply(connection, gateway_.refuse(*connection.screenshot, stoppingError), now); break;
            case Connection::Phase::draining: connection.deadline = std::min(connection.deadline, drainsEnd_); break;
            default: break;  // waits end in resumeWaits, work at the workers comes back
            }
        }
    }

    void collectOutcomes(Clock::time_point now) {
        if ((fds_[1].revents & POLLIN) == 0) return;
        char bytes[256];
        while (::read(wake_[0], bytes, sizeof bytes) > 0) {
        }
        for (auto& [id, outcome] : pool_->takeOutcomes()) {
            if (drawingNow_ == id) drawingNow_.reset();
            const auto it = connections_.find(id);
            if (it == connections_.end()) continue;
            Connection& connection = it->second;
            if (auto* measured = std::get_if<MeasuredLine>(&outcome)) {
                if (stopping_) {
                    startReply(connection, stoppingLine(), now);
                    continue;
                }
                connection.phase = Connection::Phase::admitting;
                connection.held = 0;
                connection.measured = std::move(*measured);
                admissions_.push(id);
            } else if (auto* reply = std::get_if<PendingReply>(&outcome)) {
                if (stopping_) {
                    startReply(connection, gateway_.refuse(*reply, stoppingError), now);
                    continue;
                }
                // Back in line in the order the clients came, before those that came later,
                // so that clients reading their replies in turn are served in turn.
                connection.phase = Connection::Phase::admitting;
                connection.held = 0;
                connection.reply = std::move(*reply);
                admissions_.insertInOrder(id);
            } else if (auto* wait = std::get_if<PendingWait>(&outcome)) {
                const bool roomy = parkedBytes() + wait->heldBytes() <= maxParkedBytes;
                if (count(Connection::Phase::waiting) >= maxParkedWaits || !roomy) {
                    startReply(connection, gateway_.refuse(*wait, roomy ? tooManyWaits() : tooMuchKeptAside()), now);
                    continue;
                }
                connection.phase = Connection::Phase::waiting;
                connection.held = wait->heldBytes();
                connection.wait = std::move(*wait);
            } else if (auto* screenshot = std::get_if<PendingScreenshot>(&outcome)) {
                const bool roomy = parkedBytes() + screenshot->heldBytes() <= maxParkedBytes;
                if (stopping_ || count(Connection::Phase::queued) >= maxQueuedScreenshots || !roomy) {
                    const auto& why = stopping_ ? stoppingError : roomy ? tooManyScreenshots() : tooMuchKeptAside();
                    startReply(connection, gateway_.refuse(*screenshot, why), now);
                    continue;
                }
                connection.phase = Connection::Phase::queued;
                connection.held = screenshot->heldBytes();
                connection.screenshot = std::move(*screenshot);
                screenshots_.push_back(id);
            } else {
                startReply(connection, std::move(std::get<std::string>(outcome)), now);
            }
        }
    }

    void acceptAll(Clock::time_point now) {
        while (listening(now)) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // Out of descriptors or memory, the listener stays readable: rest rather than spin.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    acceptResumes_ = now + acceptBackoff;
                return;
            }
            Connection connection;
            connection.fd = fd;
            connection.busy = served() >= maxConnections;
            connection.deadline = now + (connection.busy ? busyLineLimit : clientTimeout_);
            connections_.emplace(nextId_++, std::move(connection));
        }
    }

    // Parked requests are not counted: the bound is for requests being read, handled and answered.
    std::size_t served() const {
        return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(), [](const auto& entry) {
            return !entry.second.busy && !entry.second.parked();
        }));
    }

    void serviceConnections(Clock::time_point now) {
        held_ = heldBytes();
        for (std::size_t i = kFixedFds; i < fds_.size(); ++i) {
            const auto it = connections_.find(ids_[i - kFixedFds]);
            if (it == connections_.end()) continue;
            Connection& connection = it->second;
            bool keep = true;
            if (fds_[i].revents != 0) {
                switch (connection.phase) {
                case Connection::Phase::reading:
                    // A client that has closed both ways cannot read a reply: its request is not
                    // worth handling (it may have waited unread while the memory held was high).
                    if ((fds_[i].revents & POLLHUP) != 0 && !connection.busy) keep = false;
                    // Lines read earlier in this round count too.
                    else if (connection.busy || held_ < maxHeldBytes) keep = readRequest(it->first, connection, now);
                    break;
                case Connection::Phase::writing: keep = writeReply(connection, now); break;
                case Connection::Phase::draining: keep = drain(connection); break;
                case Connection::Phase::waiting:
                    gateway_.abandon(*connection.wait);
                    keep = false;
                    break;
                case Connection::Phase::queued:
                    gateway_.abandon(*connection.screenshot);
                    keep = false;
                    break;
                default: break;
                }
            }
            const bool timed = connection.phase == Connection::Phase::reading ||
                               connection.phase == Connection::Phase::writing ||
                               connection.phase == Connection::Phase::draining;
            if (keep && timed && now >= connection.deadline) {
                // A busy client that has not written yet still gets its answer, for what it is worth.
                if (connection.busy && connection.phase == Connection::Phase::reading) {
                    startReply(connection, busyLine(), now);
                    writeReply(connection, now);
                }
                keep = false;
            }
            if (!keep) {
                ::close(connection.fd);
                connections_.erase(it);
                acceptResumes_ = Clock::time_point::min();  // a descriptor is free again
            }
        }
    }

    // Here rather than at a worker: checking a wait is quick (the gateway's lock is never held
    // for long), and the workers may all be busy, also when the gateway stops and every wait
    // must be answered at once.
    void resumeWaits(Clock::time_point now) {
        const std::uint64_t changes = gateway_.changes();
        for (auto& entry : connections_) {
            Connection& connection = entry.second;
            if (connection.phase != Connection::Phase::waiting) continue;
            if (now < connection.wait->deadline() && changes == connection.wait->changesSeen()) continue;
            Outcome outcome = guarded([&] { return widened(gateway_.resumeWait(std::move(*connection.wait))); });
            if (auto* wait = std::get_if<PendingWait>(&outcome)) connection.wait = std::move(*wait);
            else startReply(connection, std::move(std::get<std::string>(outcome)), now);
        }
    }

    Holdings holdings() const {
        Holdings held;
        for (const auto& [id, connection] : connections_) {
            if (connection.parked()) held.keptAside += connection.held;
            else held.underWay += connection.held;
        }
        return held;
    }

    // The first connection of `line` that still waits there; those gone or moved on leave it.
    std::optional<std::map<std::uint64_t, Connection>::iterator> firstInLine(std::deque<std::uint64_t>& line,
                                                                             Connection::Phase phase) {
        while (!line.empty()) {
            const auto it = connections_.find(line.front());
            if (it != connections_.end() && it->second.phase == phase) return it;
            line.pop_front();
        }
        return std::nullopt;
    }

    static std::size_t admissionCost(const Connection& connection) {
        return connection.reply ? connection.reply->buildingBytes() : connection.measured->heldBytes();
    }

    // Measured lines and planned replies go to the workers as the admission lets them.
    void admitLines(Clock::time_point now) {
        const auto cost = [this](std::uint64_t id) -> std::optional<std::size_t> {
            const auto it = connections_.find(id);
            if (it == connections_.end() || it->second.phase != Connection::Phase::admitting) return std::nullopt;
            return admissionCost(it->second);
        };
        const auto admit = [this](std::uint64_t id) {
            Connection& connection = connections_.at(id);
            connection.phase = Connection::Phase::handling;
            connection.held = admissionCost(connection);
            if (connection.reply) {
                pool_->submit(id, [this, reply = std::move(*connection.reply)]() mutable {
                    return widened(gateway_.buildReply(std::move(reply)));
                });
            } else {
                pool_->submit(id, [this, line = std::move(*connection.measured)]() mutable {
                    return widened(gateway_.startLine(std::move(line)));
                });
            }
            connection.reply.reset();
            connection.measured.reset();
        };
        const auto refuse = [this, now](std::uint64_t id) {
            Connection& connection = connections_.at(id);
            const auto why = tooLarge(admissionCost(connection));
            startReply(connection,
                       connection.reply ? gateway_.refuse(*connection.reply, why) : errorLine(why.code(), why.message()),
                       now);
            connection.reply.reset();
            connection.measured.reset();
        };
        admissions_.admit(holdings(), cost, admit, refuse);
    }

    // One screenshot is drawn at a time, the first in line, once there is room for it.
    void drawNext() {
        while (!drawingNow_) {
            const auto it = firstInLine(screenshots_, Connection::Phase::queued);
            if (!it) return;
            Connection& connection = (*it)->second;
            const std::size_t cost = connection.screenshot->drawingBytes() + connection.screenshot->heldBytes();
            Holdings others = holdings();
            others.keptAside -= connection.held;
            if (!fits(cost, others)) return;
            screenshots_.pop_front();
            connection.phase = Connection::Phase::drawing;
            connection.held = cost;
            drawingNow_ = (*it)->first;
            pool_->submit((*it)->first, [this, screenshot = std::move(*connection.screenshot)] {
                return Outcome(gateway_.drawScreenshot(screenshot));
            });
            connection.screenshot.reset();
        }
    }

    // The heaps of the workers keep what large requests freed; it goes back to the system once
    // nothing is held any more.
    void trimWhenIdle() {
        const std::size_t held = heldBytes() - parkedBytes();
        heldSinceTrim_ = std::max(heldSinceTrim_, held);
        if (held != 0 || heldSinceTrim_ < maxRequestBytes) return;
        heldSinceTrim_ = 0;
#ifdef __GLIBC__
        ::malloc_trim(0);
#endif
    }

    // One request per connection: the bytes up to the first line feed, or up to the end of the
    // stream when the client closes its side without one. A busy connection's bytes are dropped.
    bool readRequest(std::uint64_t id, Connection& connection, Clock::time_point now) {
        char buffer[kReadChunk];
        for (;;) {
            const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno == EAGAIN || errno == EWOULDBLOCK;
            }
            if (n == 0) {
                if (connection.input.empty() && !connection.busy) return false;
                return lineComplete(id, connection, now);
            }
            const auto* newline = static_cast<const char*>(std::memchr(buffer, '\n', static_cast<std::size_t>(n)));
            if (connection.busy) {
                if (newline != nullptr) return lineComplete(id, connection, now);
                continue;
            }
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
            if (newline != nullptr) return lineComplete(id, connection, now);
        }
    }

    bool lineComplete(std::uint64_t id, Connection& connection, Clock::time_point now) {
        if (connection.busy) {
            startReply(connection, busyLine(), now);
            return writeReply(connection, now);
        }
        connection.phase = Connection::Phase::measuring;
        connection.held = connection.input.size();
        held_ += connection.held;
        pool_->submit(id, [this, line = std::exchange(connection.input, std::string())]() mutable {
            return widened(gateway_.measureLine(std::move(line)));
        });
        return true;
    }

    void startReply(Connection& connection, std::string reply, Clock::time_point now) const {
        connection.phase = Connection::Phase::writing;
        connection.output = std::move(reply);
        connection.output.push_back('\n');
        connection.held = connection.output.size();
        connection.written = 0;
        connection.deadline = now + clientTimeout_;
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
            connection.deadline = now + clientTimeout_;
        }
        if (!connection.drainAfterReply) return false;
        connection.output = std::string();
        connection.held = 0;
        connection.phase = Connection::Phase::draining;
        // On stop, a client gets the grace period to finish writing, not its whole time.
        if (stopping_) connection.deadline = std::min(connection.deadline, drainsEnd_);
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
    std::chrono::milliseconds clientTimeout_;
    int wake_[2] = {-1, -1};
    std::optional<WorkerPool> pool_;
    std::size_t held_ = 0;  // heldBytes() as this round's reads go on
    std::map<std::uint64_t, Connection> connections_;
    std::uint64_t nextId_ = 1;
    AdmissionLine admissions_;  // measured lines and planned replies
    std::deque<std::uint64_t> screenshots_;  // screenshots in the order they came
    std::optional<std::uint64_t> drawingNow_;
    std::size_t heldSinceTrim_ = 0;
    bool stopping_ = false;
    Clock::time_point stopDeadline_;  // for the replies under way
    Clock::time_point drainsEnd_;
    Clock::time_point acceptResumes_ = Clock::time_point::min();
    std::vector<pollfd> fds_;
    std::vector<std::uint64_t> ids_;
};

} // namespace

void serve(int listener, int stopFd, Gateway& gateway, const std::function<void()>& removeName,
           std::chrono::milliseconds clientTimeout) {
    Server server(listener, stopFd, gateway, clientTimeout);
    server.run(removeName);
}

} // namespace plr::gateway
