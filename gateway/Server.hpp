// The stand-in gateway's socket server: one poll loop owns every connection and a fixed pool of
// workers answers the complete request lines, so that no client, however slow or silent, holds
// up another or the shutdown.
#pragma once

#include "gateway/Admission.hpp"
#include "gateway/Methods.hpp"

#include <chrono>
#include <cstddef>
#include <functional>

namespace plr::gateway {

// Connections served at once, parked waits not counted. One more is given busyLineLimit to send
// its request line and is then answered "gateway_busy" and closed, so that a client that writes
// at once sees that answer.
inline constexpr std::size_t maxConnections = 64;
// Connections being answered "gateway_busy" at once; more wait in the listen backlog.
inline constexpr std::size_t maxBusyConnections = 64;
inline constexpr std::chrono::milliseconds busyLineLimit{5000};
// Bytes of one request line; a longer line is answered with "bad_request" and never buffered.
inline constexpr std::size_t maxRequestBytes = 1024 * 1024;
// Requests handled at once; the others wait for a worker with their connection open. A worker
// first measures a line (the value count of its first pass) and later handles it.
// A "wait_tab" takes no worker while it waits: it is kept aside (parked) until its condition may
// have changed, its time is up or its client leaves. So does a "screenshot_tab" until its turn
// to be drawn: screenshots are drawn one at a time, in the order they came, by one worker.
inline constexpr std::size_t workerThreads = 8;
// Waits parked at once; a wait past them is answered "gateway_busy" at once.
inline constexpr std::size_t maxParkedWaits = 256;
// Screenshots kept aside for their turn at once; one past them is answered "gateway_busy" at once.
inline constexpr std::size_t maxQueuedScreenshots = 64;
// A client that takes longer to send its request line, or lets a reply sit unread for longer,
// is disconnected (unless the gateway is given another time: plr-gateway --client-timeout).
inline constexpr std::chrono::milliseconds defaultClientTimeout{30000};
// On stop, the replies under way get this long to go out.
inline constexpr std::chrono::milliseconds stopLimit{30000};
// When accept() fails for want of descriptors, the listener rests until a connection closes or
// this long has passed.
inline constexpr std::chrono::milliseconds acceptBackoff{100};
// On stop, a client that may still be writing its request gets this long to finish it (and so
// to see its answer) before its connection is closed.
inline constexpr std::chrono::milliseconds stopGrace{500};

// Serves the listening socket `listener` until `stopFd` becomes readable. Then it calls
// `removeName` (which removes the socket's name, so that new clients are refused), takes in the
// clients still in the listen backlog and closes the listener. Every client that connected
// before gets one whole line: "gateway_stopping" for a request not begun (the gateway's waits,
// the screenshots not yet drawn and the one being drawn included), a reply already begun goes
// out whole, each within stopLimit of the stop. Returns with every connection and the listener
// closed. Throws std::system_error when the server cannot be set up (no threads, no descriptors).
void serve(int listener, int stopFd, Gateway& gateway, const std::function<void()>& removeName,
           std::chrono::milliseconds clientTimeout = defaultClientTimeout);

} // namespace plr::gateway
