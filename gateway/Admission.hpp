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
// while a worker measures it, then with what handling it holds (MeasuredLine::heldBytes); a
// reply made of more of the gateway's state than a line is counted with (a page, say) with what
// building it holds (PendingReply::buildingBytes); a request kept aside with what it holds, a
// screenshot with what drawing it holds, a reply with its size until it has been sent. Requests
// waiting for their turn hold only their line (a planned reply its parameters as text) and are
// not counted, as lines being read are not: each holds one of the connections. No further
// request line is read while the others hold maxHeldBytes or more (the connections wait, their
// time-outs paused), so clients that never read their replies cannot make the gateway grow.
inline constexpr std::size_t maxHeldBytes = 160 * 1024 * 1024;

// What the connections hold, by what they are doing; requests waiting for their turn hold
// nothing that counts.
struct Holdings {
    std::size_t underWay = 0;   // lines measured and handled, replies built and being sent, the screenshot drawn
    std::size_t keptAside = 0;  // waits and screenshots kept aside
};

// Whether a request that will hold `cost` (at most maxHeldBytes) goes ahead beside what the
// others hold: when it fits under the bound, or whatever its cost when nothing is under way.
// The waits and screenshots kept aside may stay for a day and have a bound of their own; they
// never hold a request back on their own, so that every request is served in the end.
bool fits(std::size_t cost, const Holdings& others);

// Requests waiting for room, in the order they came. Each goes ahead as soon as it fits, also
// before one that came earlier and does not fit yet; when nothing is under way the first in
// line goes, whatever its cost. One that could never fit, costing more than maxHeldBytes, is
// refused at once.
class AdmissionLine {
public:
    // At the end of the line.
    void push(std::uint64_t id) { line_.push_back(id); }
    // Back in line among the others by the order the clients came (ids grow with arrival).
    void insertInOrder(std::uint64_t id);

    // Lets requests go ahead beside `held`, what the connections hold. `cost(id)` gives what a
    // request in line will hold once admitted, or nothing when it has gone or moved on (it
    // leaves the line); `admit(id)` starts it, `refuse(id)` answers one that can never fit.
    void admit(Holdings held, const std::function<std::optional<std::size_t>(std::uint64_t)>& cost,
               const std::function<void(std::uint64_t)>& admit, const std::function<void(std::uint64_t)>& refuse);

    bool empty() const { return line_.empty(); }

private:
    std::deque<std::uint64_t> line_;
};

} // namespace plr::gateway
