#pragma once
// Inflates a gzip stream piece by piece: what comes out is handed to a sink as it is produced, so
// the caller decides how much of it to keep and where it goes. A stream of several members (as
// concatenated gzip files make) is inflated member after member; anything after a member that is
// not another member (trailing garbage, zero padding) makes the stream corrupt.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace OOBEUtils {

class GunzipStream {
public:
    enum class Result {
        More,     // all input taken; it ends inside a member
        End,      // all input taken; it ends with a member's valid trailer (more members may follow)
        Corrupt,  // not gzip, damaged, or cannot be set up
        Stopped,  // the sink refused a piece
    };
    // Receives each inflated piece (at most kPieceSize bytes); false stops the inflation.
    using Sink = std::function<bool(const char* data, size_t size)>;
    static constexpr size_t kPieceSize = 64u << 10;

    GunzipStream();
    ~GunzipStream();
    GunzipStream(const GunzipStream&) = delete;
    GunzipStream& operator=(const GunzipStream&) = delete;

    // Feeds the next compressed bytes. After End, more bytes begin the next member. Once Corrupt or
    // Stopped came back, later calls return it again and take nothing.
    Result Feed(const void* data, size_t size, const Sink& sink);
    // Inflated bytes handed to the sink so far.
    uint64_t Produced() const { return produced_; }

private:
    struct State;
    std::unique_ptr<State> state_;
    Result last_ = Result::More;
    bool betweenMembers_ = false;  // the last member ended and nothing of a next one came yet
    uint64_t produced_ = 0;
};

}  // namespace OOBEUtils
