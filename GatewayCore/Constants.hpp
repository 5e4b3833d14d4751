#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// Fixed names and per-user locations shared by plr and the gateway application. The computed
// members are worked out again on every call, side effects included.
namespace PLRConstants {

inline constexpr std::string_view bundleId = "dev.pelorin.Pelorin";
inline constexpr std::string_view wsHost = "127.0.0.1";
inline constexpr std::int64_t wsPort = 8765;

// Created with missing parents and set to mode 0700 on every call (best effort).
std::filesystem::path supportDir();
std::filesystem::path logsDir();

std::string udsPath();
std::string auditLogPath();

// Not created by reading them.
std::filesystem::path claudeSkillsDir();
std::filesystem::path codexSkillsDir();

// The current user's home: $HOME when set and not empty, else the account database (/etc/passwd,
// then `getent passwd`; never libc's name-service functions, which crash a static executable).
// Throws std::runtime_error when neither names one.
std::filesystem::path homeDirectory();

// Expands a leading "~" ("~" alone or before "/": the current user's home; "~name": that
// user's home). Anything else, or an unknown user, is returned unchanged.
std::string expandTilde(std::string_view path);

} // namespace PLRConstants
