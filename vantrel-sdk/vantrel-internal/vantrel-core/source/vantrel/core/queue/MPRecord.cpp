/*
 * Turns records of the multi-part queue into bytes and back. make builds a header stamped with the
 * current time through makeHeader, serialises it with bytes and appends the payload; parse reads
 * the same fixed offsets back. Both directions go through Put and Get, so the stored integers do
 * not depend on the machine's byte order.
 */
#include "vantrel/core/queue/MPRecord.h"

#include <chrono>
#include <cstring>
#include <sstream>

namespace vantrel {
namespace {

template <class T>
void Put(std::string& out, T value) {
    // Lowest byte first: a 4-byte length of 28 is stored as 1c 00 00 00.
    for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>(static_cast<uint64_t>(value) >> (8 * i)));
}

// Does no bounds check: at + sizeof(T) must lie within bytes, which parse ensures by testing the
// size first.
template <class T>
T Get(std::string_view bytes, size_t at) {
    uint64_t value = 0;
    for (size_t i = sizeof(T); i-- > 0;) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
    return static_cast<T>(value);
}

}  // namespace

std::string MPRecord::Header::bytes() const {
    std::string out;
    out.reserve(kHeaderBytes);
    // The order and widths here fix the offsets parse reads: 4 + 2 + 2 + 8 bytes, so the guid
    // starts at 16.
    Put(out, length);
    Put(out, kind);
    Put(out, flags);
    Put(out, created);
    out.append(reinterpret_cast<const char*>(guid.data()), guid.size());
    return out;
}

bool MPRecord::Header::parse(std::string_view bytes, Header& header) {
    // Longer input passes, so a whole record can be given. On false, header is left as it was. The
    // kind is taken as stored, without a check against Kind.
    if (bytes.size() < kHeaderBytes || Get<uint32_t>(bytes, 0) != kHeaderLength) return false;
    header.length = kHeaderLength;
    header.kind = Get<uint16_t>(bytes, 4);
    header.flags = Get<uint16_t>(bytes, 6);
    header.created = Get<uint64_t>(bytes, 8);
    std::memcpy(header.guid.data(), bytes.data() + 16, header.guid.size());
    return true;
}

std::string MPRecord::Header::describe() const {
    std::ostringstream text;
    text << "kind=" << kind << " flags=" << flags << " created=" << created << " guid=" << QueueRecord::guid(*this).toString();
    return text.str();
}

MPRecord::Header MPRecord::makeHeader(Kind kind, const utils::Guid& guid, uint16_t flags) {
    Header header;
    header.kind = kind;
    header.flags = flags;
    header.created = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
    guid.copyOut(header.guid.data());
    return header;
}

std::string MPRecord::make(Kind kind, const utils::Guid& guid, uint16_t flags, std::string_view payload) {
    std::string record = makeHeader(kind, guid, flags).bytes();
    record.append(payload);
    return record;
}

utils::Guid QueueRecord::guid(const MPRecord::Header& h) {
    utils::Guid guid;
    guid.copy(h.guid.data());
    return guid;
}

}  // namespace vantrel
