#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

// Talking to a gateway socket directly, byte for byte, without plr in between.
namespace plr::test {

// A connected stream socket; throws std::runtime_error when nothing accepts on the path.
int connectTo(const std::filesystem::path& socketPath);

// Writes all of `text` (a failed or short write fails the current test).
void sendText(int fd, const std::string& text);

// Everything until the peer closes the connection.
std::string readAll(int fd);

// One request line out, the one reply line in, parsed; the reply must be exactly one line.
nlohmann::json exchange(const std::filesystem::path& socketPath, const nlohmann::json& request);

} // namespace plr::test
