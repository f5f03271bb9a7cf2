/*
 * Checks gzipCompress by inflating its output with zlib and comparing the bytes, then checks two
 * ways it refuses: input above maxInputSize and a level that deflate rejects. The test data is
 * built in memory and is the same on each run, so a failure repeats. The tests share no state;
 * each passes its own options and output string.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <stdexcept>
#include <string>

#include "vantrel/ingest/main/Gzip.h"

namespace {

using vantrel::GzipOptions;
using vantrel::gzipCompress;

// Inflates one gzip member; fails the test unless it ends exactly at the end of the stream.
std::string Gunzip(const std::string& gz) {
    z_stream stream{};
    // 31 is 15 + 16: a 32 KiB window, with a gzip header required, so raw deflate or zlib output
    // would fail here.
    EXPECT_EQ(inflateInit2(&stream, 31), Z_OK);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    stream.avail_in = static_cast<uInt>(gz.size());
    std::string out;
    int result = Z_OK;
    char buffer[65536];
    // Truncated input ends the loop too: with nothing left to read, inflate gives Z_BUF_ERROR, not
    // Z_OK.
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof(buffer);
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof(buffer) - stream.avail_out);
    }
    EXPECT_EQ(result, Z_STREAM_END);
    EXPECT_EQ(stream.avail_in, 0u);
    inflateEnd(&stream);
    return out;
}

std::string RandomBytes(size_t size) {
    std::mt19937_64 random(42);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

std::string Text(size_t size) {
    std::string text;
    for (size_t i = 0; text.size() < size; ++i)
        text += R"({"event.guid":")" + std::to_string(i * 7919) + R"(","event.type":"start"},)";
    // The loop overshoots by part of a record; the cut makes the size exact and may split the last
    // one.
    text.resize(size);
    return text;
}

TEST(Gzip, RoundTripsThroughInflate) {
    struct Row {
        const char* name;
        std::string data;
    };
    const Row rows[] = {{"empty", ""},
                        {"one byte", "x"},
                        {"3 MiB random", RandomBytes(3 << 20)},
                        {"20 MiB text", Text(20 << 20)},
                        {"random larger than two windows", RandomBytes(5000)}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Old content must be replaced: appended output would start with 'p', not 0x1f.
        std::string gz = "previous content";
        gzipCompress(GzipOptions{}, gz, row.data.data(), row.data.size());
        // A 10-byte header plus an 8-byte trailer.
        ASSERT_GE(gz.size(), 18u);
        EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
        EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
        EXPECT_TRUE(Gunzip(gz) == row.data);
    }
    std::string empty;
    gzipCompress(GzipOptions{}, empty, "", 0);
    // 10 bytes of header, 2 of empty deflate block, 8 of trailer.
    EXPECT_EQ(empty.size(), 20u);
}

TEST(Gzip, InputAboveTheMaximumIsRefused) {
    GzipOptions options;
    options.maxInputSize = 10;
    const std::string data(11, 'a');
    std::string gz;
    // The limit is inclusive: 10 bytes pass, 11 are refused.
    gzipCompress(options, gz, data.data(), 10);
    EXPECT_EQ(Gunzip(gz), std::string(10, 'a'));
    try {
        gzipCompress(options, gz, data.data(), 11);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "size may use more memory than intended when decompressing");
    }
    // The default maximum, without touching the (absent) bytes.
    EXPECT_THROW(gzipCompress(GzipOptions{}, gz, nullptr, 2000000001ull), std::runtime_error);
}

TEST(Gzip, BadLevelFailsInitialisation) {
    GzipOptions options;
    // zlib takes levels from -1 to 9.
    options.level = 42;
    std::string gz;
    try {
        gzipCompress(options, gz, "x", 1);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "deflate init failed");
    }
}

}  // namespace
