/*
 * Wraps zlib's inflate in a loop that turns compressed input of varying size into pieces for a
 * sink. The zlib state lives behind a pointer and carries a partly read member from one Feed call
 * to the next. The last result is kept as well, so a failed or stopped stream stays that way.
 */
#include "foundation/GunzipStream.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace OOBEUtils {

struct GunzipStream::State {
    z_stream stream{};
    bool ready = false;
    std::vector<unsigned char> piece = std::vector<unsigned char>(kPieceSize);
    ~State() {
        if (ready) inflateEnd(&stream);
    }
};

GunzipStream::GunzipStream() : state_(std::make_unique<State>()) {
    state_->ready = inflateInit2(&state_->stream, 31) == Z_OK;  // gzip framing only
    if (!state_->ready) last_ = Result::Corrupt;
}

GunzipStream::~GunzipStream() = default;

GunzipStream::Result GunzipStream::Feed(const void* data, size_t size, const Sink& sink) {
    if (last_ == Result::Corrupt || last_ == Result::Stopped) return last_;
    z_stream& z = state_->stream;
    const auto* next = static_cast<const unsigned char*>(data);
    while (true) {
        // zlib counts input in a uInt, so a larger size_t buffer is handed over in several
        // portions.
        if (z.avail_in == 0 && size > 0) {
            const size_t take = std::min<size_t>(size, std::numeric_limits<uInt>::max());
            z.next_in = const_cast<Bytef*>(next);
            z.avail_in = static_cast<uInt>(take);
            next += take;
            size -= take;
        }
        if (betweenMembers_) {
            if (z.avail_in == 0) return last_ = Result::End;
            betweenMembers_ = false;  // what follows must be another member
        }
        z.next_out = state_->piece.data();
        z.avail_out = static_cast<uInt>(state_->piece.size());
        const int rc = inflate(&z, Z_NO_FLUSH);
        // Z_BUF_ERROR only says that no progress was possible, as when Feed gets no bytes, so it
        // is not damage.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return last_ = Result::Corrupt;
        const size_t out = state_->piece.size() - z.avail_out;
        if (out > 0) {
            if (!sink(reinterpret_cast<const char*>(state_->piece.data()), out)) return last_ = Result::Stopped;
            produced_ += out;
        }
        if (rc == Z_STREAM_END) {
            // Resetting keeps the allocated state and the unread input, so the next member starts
            // right behind this trailer.
            if (inflateReset(&z) != Z_OK) return last_ = Result::Corrupt;
            betweenMembers_ = true;
            continue;
        }
        // Nothing more can come out of what was given: wait for more input.
        if (z.avail_in == 0 && size == 0 && z.avail_out != 0) return last_ = Result::More;
    }
}

}  // namespace OOBEUtils
