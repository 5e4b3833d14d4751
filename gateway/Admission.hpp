// The stand-in gateway's memory bound: what requests, replies and the requests kept aside may
// hold together, and which request waiting for room goes ahead when.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

namespace plr::gateway {

// What the waits and screenshots kept aside may hold together (their ids, selectors and the
// elements to draw), counted within maxHeldBytes; one past it is answered "gateway_busy" at once,
// as waits may be kept for a day and would otherwise leave no room for other requests.
inline constexpr std::size_t maxParkedBytes = 32 * 1024 * 1024;
// Memory that requests and replies may hold together: a request line counts with its bytes
// once it is complete, then with what handling it holds (MeasuredLine::heldBytes) while a worker
// has it; a reply made of more of the gateway's state than a line is counted with (a page, say)
// with what building it holds (PendingReply), counted before it is built; a request kept aside
// with what it holds, a screenshot with what drawing it holds, a reply with its size until it
// has been sent. A line is handled, a reply built and a screenshot drawn only when it fits
// beside the others (it waits its turn until then); no further request line is read while they
// hold maxHeldBytes or more (the connections wait, their time-outs paused), so clients that
// never read their replies cannot make the gateway grow.
inline constexpr std::size_t maxHeldBytes = 160 * 1024 * 1024;

// What the connections hold, by what they are doing.
struct Holdings {
    std::size_t underWay = 0;   // lines measured and handled, replies built and being sent, the screenshot drawn
    std::size_t keptAside = 0;  // waits and screenshots kept aside
    std::size_t inLine = 0;     // requests waiting for room
};

// Whether a request that will hold `cost` may go ahead beside what `others` hold: when it fits
// under the bound, or when nothing else is held but what is kept aside (which may stay for a
// day), so that no request waits for ever.
bool fits(std::size_t cost, const Holdings& others);

// Requests waiting for room, in the order they came.
class AdmissionLine {
public:
    struct Candidate {
        std::size_t held;  // what it holds while it waits
        std::size_t cost;  // what it will hold once admitted
    };

    // At the end of the line.
    void push(std::uint64_t id) { line_.push_back(id); }
    // Back in line among the others by the order the clients came (ids grow with arrival).
    void insertInOrder(std::uint64_t id);

    // Lets requests go ahead while they fit beside `held` (everything the connections hold).
    // `candidate(id)` gives what a request in line holds and will hold, or nothing when it has
    // gone or moved on (it leaves the line); `admit(id)` starts it.
    void admit(Holdings held, const std::function<std::optional<Candidate>(std::uint64_t)>& candidate,
               const std::function<void(std::uint64_t)>& admit);

private:
    std::deque<std::uint64_t> line_;
};

} // namespace plr::gateway
