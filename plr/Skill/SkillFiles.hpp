#pragma once

#include "plr/Files/FileDescriptor.hpp"

#include <cstddef>
#include <filesystem>
#include <string>

// Whole-file reads and atomic writes for the skill files, the screenshot marker and plugin
// manifests.
namespace plr {

struct ReadLimits {
    bool followLinks = true;
    std::size_t maxBytes = 64 * 1024 * 1024;
};

// The bytes of a regular file. Throws std::runtime_error with a sentence naming the path when
// it is missing, not a regular file (a directory, a device, a FIFO; without followLinks also a
// symbolic link), larger than the limit, or cannot be read. Never blocks on a FIFO.
std::string readRegularFile(const std::filesystem::path& path, const ReadLimits& limits = {});

// Replaces `path` with `content` through a temporary file in the same folder, so that readers
// see the old file or the new one and never a part. A symbolic link at `path` is replaced by
// the file, its target left alone. Throws std::runtime_error naming the path on failure.
void writeFileAtomically(const std::filesystem::path& path, const std::string& content);

} // namespace plr
