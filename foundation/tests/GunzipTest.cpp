/*
 * Checks gzip inflation from both ends: the one-shot GunzipString, which fills a whole string, and
 * GunzipStream, which takes input in slices and passes pieces to a sink. Test data is compressed
 * on the spot with zlib, then cut, altered or joined before it is inflated. The one-shot tests
 * mostly start with a stale output string, so they show that success replaces it and failure
 * empties it. The streaming tests watch the result code move from More to End, Stopped or Corrupt.
 */
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "foundation/GunzipStream.h"
#include "foundation/StringUtils.h"
#include "testing/support/GzipBomb.h"

namespace {

// The sign and size of windowBits choose the framing zlib writes: 15 gives a zlib header, 15 + 16
// = 31 a gzip header and trailer, and -15 raw deflate with neither. That lets one helper build
// both valid gzip input and the formats that must be refused.
std::string Compress(const std::string& data, int windowBits) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // A single deflate call with Z_FINISH returns Z_STREAM_END only if the whole result fits, so
    // the buffer is sized from deflateBound and cut down to total_out afterwards.
    std::string out(deflateBound(&stream, data.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::string Gzip(const std::string& data) {
    return Compress(data, 31);
}

// The fixed seed gives the same bytes on each run. Random bytes hardly compress, so the gzip form
// stays about as long as the input and an offset at its middle lands in the deflate body.
std::string RandomBytes(size_t n) {
    std::mt19937 rng(1234);
    std::string out(n, '\0');
    for (char& c : out)
        c = static_cast<char>(rng() & 0xFF);
    return out;
}

TEST(GunzipTest, InflatesGzipStreams) {
    std::string repeated;
    for (int i = 0; i < 40000; ++i)
        repeated += "line of text " + std::to_string(i % 7) + "\n";
    // The inputs cover a tiny text, a highly compressible megabyte, periodic lines, incompressible
    // data and a string with an embedded NUL. The last needs the explicit length 3, or it would be
    // built as empty.
    const std::string cases[] = {"hello", std::string(1 << 20, 'a'), repeated, RandomBytes(100000),
                                 std::string("\0\x01\x02", 3)};
    for (const std::string& original : cases) {
        std::string out = "stale";
        ASSERT_TRUE(OOBEUtils::GunzipString(Gzip(original), out)) << original.size();
        EXPECT_EQ(out.size(), original.size());
        EXPECT_TRUE(out == original) << original.size();
    }
}

TEST(GunzipTest, EmptyInputGivesEmptyOutput) {
    std::string out = "stale";
    EXPECT_TRUE(OOBEUtils::GunzipString("", out));
    EXPECT_EQ(out, "");
}

TEST(GunzipTest, TruncatedStreamFails) {
    const std::string original = RandomBytes(50000);
    const std::string gz = Gzip(original);
    // Ten bytes are just the gzip header. Dropping 8 removes the whole trailer (checksum and
    // length) while the deflate data stays complete, so this cut fails only if the trailer is
    // required.
    for (size_t keep : {size_t{10}, gz.size() / 2, gz.size() - 8, gz.size() - 1}) {
        std::string out = "stale";
        EXPECT_FALSE(OOBEUtils::GunzipString(gz.substr(0, keep), out)) << keep;
        EXPECT_EQ(out, "") << keep;
    }
}

TEST(GunzipTest, CorruptStreamFails) {
    const std::string original = RandomBytes(50000);
    const std::string gz = Gzip(original);
    // Body byte, checksum byte and length byte of the trailer.
    for (size_t at : {gz.size() / 2, gz.size() - 8, gz.size() - 2}) {
        std::string bad = gz;
        // XOR with a nonzero constant changes the byte whatever it held, so the damage cannot turn
        // out to be a no-op.
        bad[at] = static_cast<char>(bad[at] ^ 0x5A);
        std::string out = "stale";
        EXPECT_FALSE(OOBEUtils::GunzipString(bad, out)) << at;
        EXPECT_EQ(out, "") << at;
    }
}

TEST(GunzipTest, OtherFormatsFail) {
    std::string out;
    EXPECT_FALSE(OOBEUtils::GunzipString("plain text, not compressed", out));
    EXPECT_FALSE(OOBEUtils::GunzipString(Compress("zlib framing", 15), out));
    EXPECT_FALSE(OOBEUtils::GunzipString(Compress("raw deflate", -15), out));
    EXPECT_EQ(out, "");
}

TEST(GunzipTest, OutputIsBoundedAfterInflation) {
    const size_t limit = 1u << 20;
    // A small stream that inflates far past the limit (64 MiB and more of zeros).
    const std::string bomb = lumaris::testing::GzipOfZeros((64ull << 20) + 1);
    // Guards the premise of the bomb case: the compressed input is below 262144 bytes, so a
    // refusal must come from the inflated size and not from the size of the input.
    ASSERT_LT(bomb.size(), limit / 4);
    struct Case {
        const char* name;
        std::string compressed;
        size_t limit;
        bool ok;
    };
    const Case cases[] = {
        {"exactly the limit", Gzip(std::string(limit, 'x')), limit, true},
        {"one byte past it", Gzip(std::string(limit + 1, 'x')), limit, false},
        {"a bomb", bomb, limit, false},
    };
    for (const Case& c : cases) {
        std::string out = "stale";
        bool tooLarge = c.ok;  // the opposite of what must come back
        EXPECT_EQ(OOBEUtils::GunzipString(c.compressed, out, c.limit, &tooLarge), c.ok) << c.name;
        EXPECT_EQ(tooLarge, !c.ok) << c.name;
        EXPECT_EQ(out.size(), c.ok ? c.limit : 0u) << c.name;
        // Capacity is checked as well as size, so a buffer grown by doubling past the limit would
        // fail here. In the first case the size is already 1048576, which leaves no spare capacity
        // at all.
        EXPECT_LE(out.capacity(), c.limit) << c.name;
    }
    // A damaged stream is not "too large".
    std::string out;
    // Starts as true so that the call has to write false itself.
    bool tooLarge = true;
    EXPECT_FALSE(OOBEUtils::GunzipString("plain text", out, limit, &tooLarge));
    EXPECT_FALSE(tooLarge);
}

TEST(GunzipTest, StreamHandsOutPiecesAsTheyComeAndStopsWhenTheSinkRefuses) {
    const std::string original = RandomBytes(300000);
    const std::string gz = Gzip(original);
    // Fed a few bytes at a time, in pieces no larger than the stated size.
    OOBEUtils::GunzipStream stream;
    std::string out;
    size_t largest = 0;
    OOBEUtils::GunzipStream::Result rc = OOBEUtils::GunzipStream::Result::More;
    // The loop goes on only while the stream asks for more. The min shortens the last slice, which
    // would otherwise read past the end of gz.
    for (size_t at = 0; at < gz.size() && rc == OOBEUtils::GunzipStream::Result::More; at += 777) {
        rc = stream.Feed(gz.data() + at, std::min<size_t>(777, gz.size() - at), [&](const char* data, size_t size) {
            largest = std::max(largest, size);
            out.append(data, size);
            return true;
        });
    }
    EXPECT_EQ(rc, OOBEUtils::GunzipStream::Result::End);
    EXPECT_TRUE(out == original);
    EXPECT_EQ(stream.Produced(), original.size());
    EXPECT_LE(largest, OOBEUtils::GunzipStream::kPieceSize);

    OOBEUtils::GunzipStream refused;
    size_t calls = 0;
    // The sink accepts its first piece and refuses the second, so calls ends at 2, and Feed must
    // not call it again after the refusal.
    EXPECT_EQ(refused.Feed(gz.data(), gz.size(), [&](const char*, size_t) { return ++calls < 2; }),
              OOBEUtils::GunzipStream::Result::Stopped);
    EXPECT_EQ(calls, 2u);
    // Stopped is final: this sink would accept anything, yet it is not called and the count stays
    // at 2.
    EXPECT_EQ(refused.Feed(gz.data(), gz.size(), [&](const char*, size_t) { return ++calls > 0; }),
              OOBEUtils::GunzipStream::Result::Stopped);
    EXPECT_EQ(calls, 2u);

    OOBEUtils::GunzipStream truncated;
    // A stream cannot know that no more input will come, so a missing last byte yields More, not
    // an error. Whoever feeds it must treat More at the end of the input as truncation.
    EXPECT_EQ(truncated.Feed(gz.data(), gz.size() - 1, [](const char*, size_t) { return true; }),
              OOBEUtils::GunzipStream::Result::More);
    OOBEUtils::GunzipStream damaged;
    EXPECT_EQ(damaged.Feed("not gzip", 8, [](const char*, size_t) { return true; }),
              OOBEUtils::GunzipStream::Result::Corrupt);
}

}  // namespace

namespace {

// A body of several gzip members (as concatenated .gz files make) inflates to all of them; bytes
// after a member that are not another member make the whole stream fail, never a part of it pass.
TEST(GunzipTest, EveryMemberIsInflatedAndTrailingBytesFail) {
    const std::string a = RandomBytes(1001);
    const std::string b(1001, 'b');
    const std::string empty = Gzip("");
    struct Case {
        const char* name;
        std::string body;
        bool ok;
        std::string inflated;
    };
    // The cut second member keeps 15 bytes, its 10-byte header and a little data. The damaged one
    // carries zlib framing where a gzip header is due.
    const Case cases[] = {
        {"two members", Gzip(a) + Gzip(b), true, a + b},
        {"three members, one empty", Gzip(a) + empty + Gzip(b), true, a + b},
        {"a member and garbage", Gzip(a) + "garbage!", false, ""},
        {"a member and zero padding", Gzip(a) + std::string(64, '\0'), false, ""},
        {"a member and a cut second one", Gzip(a) + Gzip(b).substr(0, 15), false, ""},
        {"a member and a damaged second one", Gzip(a) + Compress("zlib framing", 15), false, ""},
    };
    for (const Case& c : cases) {
        std::string out = "stale";
        EXPECT_EQ(OOBEUtils::GunzipString(c.body, out), c.ok) << c.name;
        // In the failing cases the first member is intact, yet the output must be empty rather
        // than hold that member.
        EXPECT_TRUE(out == c.inflated) << c.name;
        // Fed in pieces that split members and headers, the stream comes to the same.
        OOBEUtils::GunzipStream stream;
        std::string pieces;
        OOBEUtils::GunzipStream::Result rc = OOBEUtils::GunzipStream::Result::More;
        // Unlike the earlier loop, this one does not stop at End, because a slice may finish one
        // member with another still to come. Only the last result counts, so a failure met earlier
        // must not turn back into End.
        for (size_t at = 0; at < c.body.size(); at += 7) {
            rc = stream.Feed(c.body.data() + at, std::min<size_t>(7, c.body.size() - at),
                             [&](const char* data, size_t size) {
                                 pieces.append(data, size);
                                 return true;
                             });
        }
        EXPECT_EQ(rc == OOBEUtils::GunzipStream::Result::End, c.ok) << c.name;
        // Pieces already given to the sink cannot be taken back, so a failing body may leave the
        // first member in pieces; the text is compared only on success.
        if (c.ok) {
            EXPECT_TRUE(pieces == c.inflated) << c.name;
        }
    }
}

}  // namespace
