#pragma once
// Reading a file that must be a regular file: a FIFO or device must not block or feed the process.
#include <cstddef>
#include <optional>
#include <string>

namespace orvex::zol::internal {

struct RegularFileRead {
    bool followLinks = false;
    size_t maxBytes = static_cast<size_t>(-1);  // a longer file reads as missing
};

// The whole text of a regular file; nothing when it is missing, not regular, a link (unless
// followLinks) or longer than maxBytes.
std::optional<std::string> ReadRegularFile(const std::string& path, const RegularFileRead& how = {});

}  // namespace orvex::zol::internal
