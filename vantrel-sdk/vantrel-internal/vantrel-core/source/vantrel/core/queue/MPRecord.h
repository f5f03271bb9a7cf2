#pragma once
// Records of the multi-part queue: a 32-byte header (length 28, kind, flags with the live bit,
// creation time in ms, event guid) followed by the record's payload.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "vantrel/core/utils/Guid.h"

namespace vantrel {

struct MPRecord {
    enum Kind : uint16_t { begin = 0, final = 1, submit = 2, part = 3 };
    static constexpr uint32_t kHeaderLength = 28;
    static constexpr size_t kHeaderBytes = 32;

    struct Header {
        uint32_t length = kHeaderLength;
        uint16_t kind = begin;
        uint16_t flags = 1;
        uint64_t created = 0;  // ms since the epoch
        std::array<uint8_t, 16> guid{};

        std::string bytes() const;
        // False when the bytes are not a header of this layout.
        static bool parse(std::string_view bytes, Header& header);
        // "kind=… flags=… created=… guid=…"
        std::string describe() const;
    };

    static Header makeHeader(Kind kind, const utils::Guid& guid, uint16_t flags);
    // Header (with the current time) followed by the payload.
    static std::string make(Kind kind, const utils::Guid& guid, uint16_t flags, std::string_view payload);
};

namespace QueueRecord {
inline bool isFree(const MPRecord::Header& h) { return h.kind == MPRecord::begin; }
inline bool isPushed(const MPRecord::Header& h) { return h.kind == MPRecord::final; }
inline bool isPopped(const MPRecord::Header& h) { return h.kind == MPRecord::submit; }
inline bool isInvalid(const MPRecord::Header& h) { return h.kind == MPRecord::part; }
inline bool isLive(const MPRecord::Header& h) { return (h.flags & 1u) != 0; }
inline void clearLive(MPRecord::Header& h) { h.flags = static_cast<uint16_t>(h.flags & ~1u); }
utils::Guid guid(const MPRecord::Header& h);
}  // namespace QueueRecord

}  // namespace vantrel
