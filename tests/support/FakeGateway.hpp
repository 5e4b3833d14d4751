#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace plr::test {

// Whether the peer of the stream socket `socket` has read all that was written to it (or has
// gone).
bool allReadByPeer(int socket);

// What the fake gateway does with one connection after it has read the request line.
struct Reply {
    std::vector<std::string> chunks;  // written in order, one write each, each once the one before is read
    bool closeWithoutAnswer = false;  // close as soon as the request has been read
    // Set by result() and error(): the reply object whose "id" is replaced by the request's
    // "id" (null when the request has none) when it is sent; chunks then hold it with a null id.
    std::optional<nlohmann::json> envelope;

    static Reply json(const nlohmann::json& reply);          // compact text plus "\n"
    static Reply result(const nlohmann::json& result);       // {"id": ..., "result": result}
    static Reply error(const nlohmann::json& errorObject);   // {"id": ..., "error": errorObject}
    static Reply raw(std::string bytes);                     // exactly these bytes
    static Reply chunked(std::vector<std::string> chunks);   // these bytes over several writes
    static Reply closing();                                   // no answer at all
};

// A gateway served from the test process on a thread of its own: it accepts connections on
// the socket, reads one request line each, records it and answers from its script. Requests
// for a method without a scripted reply get an "unknown_method" gateway error.
class FakeGateway {
public:
    explicit FakeGateway(std::filesystem::path socketPath);
    ~FakeGateway();
    FakeGateway(const FakeGateway&) = delete;
    FakeGateway& operator=(const FakeGateway&) = delete;

    // Every request for `method` gets `reply` (replaces an earlier one for that method).
    void on(const std::string& method, Reply reply);
    // Every request for a method without a reply of its own gets `reply`.
    void onEveryMethod(Reply reply);
    // The next connection gets `reply` whatever it asks; queued replies come before on().
    void enqueue(Reply reply);

    // Parsed requests in arrival order (a line that is not JSON is kept as a JSON string).
    std::vector<nlohmann::json> requests() const;
    // Raw request bytes as received, up to and including the line feed.
    std::vector<std::string> rawRequests() const;
    // Number of requests received for `method`.
    std::size_t count(std::string_view method) const;
    // Number of connections accepted so far.
    std::size_t connections() const;

    const std::filesystem::path& socketPath() const { return socketPath_; }

private:
    void serve();
    void answer(int connection);

    std::filesystem::path socketPath_;
    int listener_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    mutable std::mutex mutex_;
    std::deque<Reply> queued_;
    std::map<std::string, Reply> byMethod_;
    std::optional<Reply> everyMethod_;
    std::vector<std::string> raw_;
    std::vector<nlohmann::json> parsed_;
    std::size_t connections_ = 0;
    std::thread thread_;
};

} // namespace plr::test
