// The stand-in gateway's socket server: one poll loop owns every connection and a fixed pool of
// workers answers the complete request lines, so that no client, however slow or silent, holds
// up another or the shutdown.
#pragma once

#include "gateway/Methods.hpp"

#include <chrono>
#include <cstddef>
#include <functional>

namespace plr::gateway {

// Connections open at once; one more is answered with "gateway_busy" and closed.
inline constexpr std::size_t maxConnections = 64;
// Bytes of one request line; a longer line is answered with "bad_request" and never buffered.
inline constexpr std::size_t maxRequestBytes = 1024 * 1024;
// Request lines answered at once; the others wait for a worker with their connection open.
inline constexpr std::size_t workerThreads = 8;
// A client that takes longer to send its request line, or lets a reply sit unread for longer,
// is disconnected.
inline constexpr std::chrono::milliseconds clientTimeout{30000};
// On stop, replies under way get this long to go out; then every connection is closed.
inline constexpr std::chrono::milliseconds stopGrace{500};

// Serves the listening socket `listener` until `stopFd` becomes readable. Then it calls
// `stopListening` (which closes the listener), ends the gateway's waits, lets replies under way
// go out for at most stopGrace and returns with every connection closed. Throws
// std::system_error when the server cannot be set up (no threads, no descriptors).
void serve(int listener, int stopFd, Gateway& gateway, const std::function<void()>& stopListening);

} // namespace plr::gateway
