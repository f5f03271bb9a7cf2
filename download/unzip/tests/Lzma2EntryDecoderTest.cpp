/*
 * Drives Lzma2EntryDecoder with streams from the test encoder, which also gives the property byte
 * that stands for the dictionary size. The calls have one order: init with the property byte and
 * the output limit, then decode over successive pieces of input, handing the output to a sink,
 * until End. Ok means that more input may follow; DataError and SinkFailed report faults. The last
 * tests turn to extremes: the largest valid property byte, and an output too long for a 32-bit
 * count.
 */
#include "download/unzip/Lzma2EntryDecoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "testing/zip/ZipWriter.h"

using orvex::Lzma2EntryDecoder;
using Result = Lzma2EntryDecoder::Result;

namespace {

const uint8_t* Bytes(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

struct Collect {
    std::string out;
    // The sink holds a pointer to this object, so the Collect must outlive the decode calls it is
    // passed to.
    Lzma2EntryDecoder::Sink sink() {
        return [this](const uint8_t* data, size_t length) {
            out.append(reinterpret_cast<const char*>(data), length);
            return true;
        };
    }
};

}  // namespace

TEST(Lzma2EntryDecoder, DictionarySizeFromThePropertyByte) {
    // Up to 39, an even property gives 2 and an odd one 3, shifted left by property / 2 + 11: 19
    // gives 3 << 20, or 3 MiB. 40 stands apart at one byte short of 4 GiB, and the values above it
    // give 0.
    const std::pair<uint8_t, uint64_t> cases[] = {
        {0, 4096},      {1, 6144},        {2, 8192},           {18, 2u << 20}, {19, 3u << 20},
        {22, 8u << 20}, {39, 3ull << 30}, {40, 0xFFFFFFFFull}, {41, 0},        {255, 0},
    };
    for (const auto& [property, size] : cases)
        EXPECT_EQ(Lzma2EntryDecoder::DictionarySize(property), size) << int(property);
}

TEST(Lzma2EntryDecoder, DecodesInPiecesOfAnySize) {
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "line " + std::to_string(i * 7919 % 1000) + "\n";
    uint8_t property = 0;
    const std::string stream = lumaris::testing::Lzma2Encode(text, property);
    // One-byte pieces split every chunk header across calls, while the last size gives the whole
    // stream in one call.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, stream.size()}) {
        Lzma2EntryDecoder decoder;
        ASSERT_EQ(decoder.init(property, text.size()), Result::Ok);
        Collect c;
        Result last = Result::Ok;
        for (size_t at = 0; at < stream.size(); at += piece) {
            last = decoder.decode(Bytes(stream) + at, std::min(piece, stream.size() - at), c.sink());
            ASSERT_TRUE(last == Result::Ok || last == Result::End) << piece;
        }
        EXPECT_EQ(last, Result::End) << piece;
        EXPECT_TRUE(decoder.ended());
        EXPECT_EQ(decoder.totalOut(), text.size());
        EXPECT_EQ(c.out, text) << piece;
        // Once the end is reached, a further call without input repeats End.
        EXPECT_EQ(decoder.decode(nullptr, 0, c.sink()), Result::End);
    }
}

TEST(Lzma2EntryDecoder, FaultsAreReported) {
    const std::string text(50000, 'q');
    uint8_t property = 0;
    const std::string stream = lumaris::testing::Lzma2Encode(text, property);
    Collect c;
    {
        Lzma2EntryDecoder d;
        EXPECT_EQ(d.init(41, 100), Result::DataError);
        EXPECT_EQ(d.decode(Bytes(stream), stream.size(), c.sink()), Result::DataError);
    }
    {
        Lzma2EntryDecoder d;  // more output than allowed
        ASSERT_EQ(d.init(property, text.size() - 1), Result::Ok);
        EXPECT_EQ(d.decode(Bytes(stream), stream.size(), c.sink()), Result::DataError);
    }
    {
        Lzma2EntryDecoder d;  // data after the end mark
        ASSERT_EQ(d.init(property, text.size()), Result::Ok);
        const std::string more = stream + "x";
        EXPECT_EQ(d.decode(Bytes(more), more.size(), c.sink()), Result::DataError);
    }
    {
        Lzma2EntryDecoder d;  // no end mark yet
        ASSERT_EQ(d.init(property, text.size()), Result::Ok);
        // Running out of input is no fault in itself: Ok together with ended() being false is how
        // a caller recognises a truncated stream.
        EXPECT_EQ(d.decode(Bytes(stream), stream.size() - 1, c.sink()), Result::Ok);
        EXPECT_FALSE(d.ended());
    }
    {
        Lzma2EntryDecoder d;  // the sink refuses
        ASSERT_EQ(d.init(property, text.size()), Result::Ok);
        EXPECT_EQ(d.decode(Bytes(stream), stream.size(), [](const uint8_t*, size_t) { return false; }),
                  Result::SinkFailed);
    }
    {
        Lzma2EntryDecoder d;  // a chunk that does not start with a dictionary reset
        ASSERT_EQ(d.init(property, text.size()), Result::Ok);
        std::string bad = stream;
        // Keeps the five size bits and clears the two reset bits, so a control byte of 0xE0
        // becomes 0x80, a chunk that relies on earlier state.
        bad[0] = static_cast<char>(0x80 | (bad[0] & 0x1F));
        EXPECT_EQ(d.decode(Bytes(bad), bad.size(), c.sink()), Result::DataError);
    }
    Lzma2EntryDecoder unused;
    EXPECT_EQ(unused.decode(Bytes(stream), stream.size(), c.sink()), Result::DataError);
}

TEST(Lzma2EntryDecoder, LargestPropertyByteDoesNotReserveFourGigabytes) {
    // A hostile property byte asks for a 4 GiB dictionary; the output limit bounds it.
    Lzma2EntryDecoder d;
    ASSERT_EQ(d.init(40, 1000), Result::Ok);
    uint8_t property = 0;
    // The property returned here goes unused, since the decoder is already set up with 40; a
    // dictionary larger than the encoder's still decodes the stream.
    const std::string stream = lumaris::testing::Lzma2Encode("small", property);
    Collect c;
    EXPECT_EQ(d.decode(Bytes(stream), stream.size(), c.sink()), Result::End);
    EXPECT_EQ(c.out, "small");
}

TEST(Lzma2EntryDecoder, EntriesOfFourGigabytesAndMore) {
    // One LZMA chunk of 1 MiB of zeros, repeated with state resets: 4097 MiB of output from a small
    // stream.
    uint8_t property = 0;
    const std::string one = lumaris::testing::Lzma2Encode(std::string(1 << 20, '\0'), property);
    ASSERT_EQ(static_cast<uint8_t>(one[0]) & 0xE0, 0xE0);  // LZMA chunk with dictionary reset and props
    // Sizes are stored less one: 1 MiB is 0xFFFFF, split into 0x0F in the low five bits of the
    // control byte, then 0xFF and 0xFF.
    const size_t unpacked = ((static_cast<uint8_t>(one[0]) & 0x1F) << 16) +
                            (static_cast<uint8_t>(one[1]) << 8) + static_cast<uint8_t>(one[2]) + 1;
    const size_t packed = (static_cast<uint8_t>(one[3]) << 8) + static_cast<uint8_t>(one[4]) + 1;
    ASSERT_EQ(unpacked, 1u << 20);
    // Six header bytes, the packed data and the end mark account for the whole stream, which
    // proves that it is a single chunk.
    ASSERT_EQ(one.size(), 6 + packed + 1);
    const std::string data = one.substr(6, packed);
    std::string stream = one.substr(0, 6 + packed);
    const int copies = 4096;
    for (int i = 0; i < copies; ++i) {
        // 0xA0 resets the state but keeps the dictionary and the properties, so this header has
        // five bytes, not six. The same packed bytes serve again because each copy starts with a
        // fresh state, after a zero byte and at a multiple of 1 MiB.
        stream += static_cast<char>(0xA0 | ((unpacked - 1) >> 16));
        stream += static_cast<char>(((unpacked - 1) >> 8) & 0xFF);
        stream += static_cast<char>((unpacked - 1) & 0xFF);
        stream += static_cast<char>((packed - 1) >> 8);
        stream += static_cast<char>((packed - 1) & 0xFF);
        stream += data;
    }
    stream += '\0';
    const uint64_t expected = static_cast<uint64_t>(copies + 1) << 20;
    ASSERT_GT(expected, 0xFFFFFFFFull);

    Lzma2EntryDecoder decoder;
    ASSERT_EQ(decoder.init(property, expected), Result::Ok);
    static const std::string zeros(1 << 20, '\0');
    uint64_t seen = 0;
    uint64_t pieces = 0;
    bool allZero = true;
    // Every 16th piece is compared, which keeps the test quick under the sanitizers.
    auto sink = [&](const uint8_t* out, size_t length) {
        // The counter is the left operand, so it rises with each piece. The final piece is
        // compared whatever its number.
        if (pieces++ % 16 == 0 || seen + length == expected)
            allZero = allZero && std::memcmp(out, zeros.data(), std::min(zeros.size(), length)) == 0;
        seen += length;
        return true;
    };
    Result result = Result::Ok;
    for (size_t at = 0; at < stream.size() && result == Result::Ok; at += 65536)
        result = decoder.decode(Bytes(stream) + at, std::min<size_t>(65536, stream.size() - at), sink);
    EXPECT_EQ(result, Result::End);
    EXPECT_EQ(decoder.totalOut(), expected);
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(allZero);
}
