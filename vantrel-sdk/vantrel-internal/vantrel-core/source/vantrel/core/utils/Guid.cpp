/*
 * Generates, copies and prints 16-byte identifiers. Random bytes come from the kernel, and the
 * standard library's random device supplies those the kernel did not deliver.
 */
#include "vantrel/core/utils/Guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace vantrel::utils {

Guid Guid::generate() {
    Guid guid;
    size_t filled = 0;
    // getrandom may deliver only part of the request or be interrupted by a signal, so the loop
    // continues from filled; other errors leave the rest to the fallback.
    while (filled < guid.bytes_.size()) {
        const ssize_t n = ::getrandom(guid.bytes_.data() + filled, guid.bytes_.size() - filled, 0);
        if (n > 0) {
            filled += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    if (filled < guid.bytes_.size()) {
        std::random_device device;
        for (size_t i = filled; i < guid.bytes_.size(); ++i)
            guid.bytes_[i] = static_cast<uint8_t>(device());
    }
    // Only the upper bits change: 0xab becomes 0x4b here, and 0xff becomes 0xbf below.
    guid.bytes_[6] = static_cast<uint8_t>((guid.bytes_[6] & 0x0f) | 0x40);  // version 4
    guid.bytes_[8] = static_cast<uint8_t>((guid.bytes_[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return guid;
}

void Guid::copy(const uint8_t* bytes) {
    std::memcpy(bytes_.data(), bytes, bytes_.size());
}

void Guid::copyOut(uint8_t* bytes) const {
    std::memcpy(bytes, bytes_.data(), bytes_.size());
}

std::string Guid::toString() const {
    std::string text;
    text.reserve(36);
    char hex[3];
    for (size_t i = 0; i < bytes_.size(); ++i) {
        // Dashes before these bytes give 32 digits and 4 dashes, the 36 characters reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        std::snprintf(hex, sizeof hex, "%02x", bytes_[i]);
        text += hex;
    }
    return text;
}

}  // namespace vantrel::utils
