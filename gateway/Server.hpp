// The stand-in gateway's socket server: one poll loop owns every connection and a fixed pool of
// workers answers the complete request lines, so that no client, however slow or silent, holds
// up another or the shutdown.
#pragma once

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
// Request lines answered at once; the others wait for a worker with their connection open.
// A "wait_tab" takes no worker while it waits: it is kept aside (parked) until its condition may
// have changed, its time is up or its client leaves.
inline constexpr std::size_t workerThreads = 8;
// Waits parked at once; a wait past them is answered "gateway_busy" at once.
inline constexpr std::size_t maxParkedWaits = 256;
// Memory that requests and replies may hold together: a request line counts as requestCost
// while a worker has it, a reply with its size until it has been sent. No further request line
// is read while they hold maxHeldBytes or more (the connections wait, their time-outs paused),
// so clients that never read their replies cannot make the gateway grow.
inline constexpr std::size_t requestCost = 20 * 1024 * 1024;
inline constexpr std::size_t maxHeldBytes = 160 * 1024 * 1024;
// A client that takes longer to send its request line, or lets a reply sit unread for longer,
// is disconnected.
inline constexpr std::chrono::milliseconds clientTimeout{30000};
// When accept() fails for want of descriptors, the listener rests until a connection closes or
// this long has passed.
inline constexpr std::chrono::milliseconds acceptBackoff{100};
// On stop, replies under way get this long to go out; then every connection is closed.
inline constexpr std::chrono::milliseconds stopGrace{500};

// Serves the listening socket `listener` until `stopFd` becomes readable. Then it calls
// `stopListening` (which closes the listener), ends the gateway's waits, lets replies under way
// go out for at most stopGrace and returns with every connection closed. Throws
// std::system_error when the server cannot be set up (no threads, no descriptors).
void serve(int listener, int stopFd, Gateway& gateway, const std::function<void()>& stopListening);

} // namespace plr::gateway
