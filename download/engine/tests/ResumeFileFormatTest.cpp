/*
 * Fixes the exact bytes of the resume file and how strictly they are read back. The layout is an
 * 18-byte signature, then one 21-byte slot per segment with the bytes saved so far, then a text
 * block of headers. The first tests check these pieces on their own. The ResumeImage tests and the
 * Damaged table put them together, mostly by building a small valid file with goldenFile(),
 * changing one thing and checking whether readResumeImage() refuses it and why.
 */
#include "download/engine/ResumeFileFormat.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>

namespace gde {
namespace {

using namespace std::string_literals;

// A slot is a decimal number right-aligned in 20 columns plus a newline. UINT64_MAX has exactly 20
// digits, so any 64-bit value fits and the slots all have the same length, which lets a slot be
// found by its index.
TEST(ResumeFileFormat, SlotBytes) {
    EXPECT_EQ(formatResumeSlot(2097152), "             2097152\n");
    EXPECT_EQ(formatResumeSlot(0), "                   0\n");
    EXPECT_EQ(formatResumeSlot(UINT64_MAX), "18446744073709551615\n");
    EXPECT_EQ(formatResumeSlot(5000000000ull), "          5000000000\n");
}

// Slot i starts at 18 + 21 * i. resumeHeaderOffset() takes the number of full segments, N, and
// there are N + 1 slots, so for N = 2 the block starts at 18 + 21 * 3 = 81.
TEST(ResumeFileFormat, Offsets) {
    EXPECT_EQ(resumeSlotOffset(0), 18u);
    EXPECT_EQ(resumeSlotOffset(1), 39u);
    EXPECT_EQ(resumeSlotOffset(2), 60u);
    EXPECT_EQ(resumeHeaderOffset(2), 81u);  // N = 5,000,000 / 2,097,152 = 2, and 4,194,304 / 2,097,152 = 2
}

struct SlotCase {
    std::string bytes;
    // The index matters to the parser: a leading newline is accepted in slot 0 but not in slot 1.
    uint64_t slot;
    SlotState state;
    uint64_t value;
};

void PrintTo(const SlotCase& c, std::ostream* os) {
    *os << "slot " << c.slot << " " << ::testing::PrintToString(c.bytes);
}

class SlotParse : public ::testing::TestWithParam<SlotCase> {};

TEST_P(SlotParse, StrictReading) {
    // A value that no row expects, so the test also shows that parseResumeSlot() sets the output
    // to 0 for unwritten and damaged slots.
    uint64_t value = 99;
    const SlotCase& c = GetParam();
    EXPECT_EQ(parseResumeSlot(c.bytes.data(), c.bytes.size(), c.slot, value), c.state);
    EXPECT_EQ(value, c.value);
}

// 21 NUL bytes mean a slot that was never written. In slot 0 the first byte may also be a newline,
// since a line end after the signature lands at offset 18, where slot 0 begins.
// 18446744073709551616 is 2^64, one more than fits. The row with NUL bytes in a literal needs the
// s suffix, because a plain literal would end at the first NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, SlotParse,
    ::testing::Values(SlotCase{"             2097152\n", 3, SlotState::Value, 2097152},
                      SlotCase{"18446744073709551615\n", 1, SlotState::Value, UINT64_MAX},
                      SlotCase{"                   0\n", 1, SlotState::Value, 0},
                      SlotCase{std::string(21, '\0'), 5, SlotState::Unwritten, 0},
                      SlotCase{"\n"s + std::string(20, '\0'), 0, SlotState::Unwritten, 0},
                      SlotCase{"\n"s + std::string(20, '\0'), 1, SlotState::Damaged, 0},
                      SlotCase{"18446744073709551616\n", 1, SlotState::Damaged, 0},  // beyond 64 bits
                      SlotCase{"                    \n", 1, SlotState::Damaged, 0},
                      SlotCase{"             2097152 ", 1, SlotState::Damaged, 0},
                      SlotCase{"            -2097152\n", 1, SlotState::Damaged, 0},
                      SlotCase{"            20 97152\n", 1, SlotState::Damaged, 0},
                      SlotCase{"2097152             \n", 1, SlotState::Damaged, 0},
                      SlotCase{"\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0x"s, 1, SlotState::Damaged, 0},
                      SlotCase{"             2097152", 1, SlotState::Damaged, 0}));  // cut off

// What follows the 18 bytes is not looked at, while input that is even one byte shorter fails.
TEST(ResumeFileFormat, SignatureIsTheFirst18Bytes) {
    EXPECT_TRUE(hasResumeSignature("Orvex_Download_001"));
    EXPECT_TRUE(hasResumeSignature("Orvex_Download_001\n   12"));
    EXPECT_FALSE(hasResumeSignature(" Orvex_Download_001"));
    EXPECT_FALSE(hasResumeSignature("Orvex_Download_002\n"));
    EXPECT_FALSE(hasResumeSignature("Orvex_Download_00"));
    EXPECT_FALSE(hasResumeSignature(""));
}

TEST(ResumeFileFormat, HeaderBlockBytes) {
    // The map sorts by name, so the items come out as B, ETAG, SERVER_PATH whatever the order
    // here. An empty value still gets its item.
    std::map<std::string, std::string> headers{
        {"SERVER_PATH", "https://h/f.zip"}, {"ETAG", "\"e1\""}, {"B", ""}};
    EXPECT_EQ(buildHeaderBlock(headers),
              "<headers>@START@B{|}@END@@START@ETAG{|}\"e1\"@END@@START@SERVER_PATH{|}https://h/f.zip@END@</"
              "headers>");
    EXPECT_EQ(buildHeaderBlock({}), "<headers></headers>");
}

struct BlockCase {
    std::string block;
    bool ok;
    std::map<std::string, std::string> entries;
};

void PrintTo(const BlockCase& c, std::ostream* os) {
    *os << c.block;
}

class BlockParse : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BlockParse, Parses) {
    std::map<std::string, std::string> out;
    EXPECT_EQ(parseHeaderBlock(GetParam().block, out), GetParam().ok);
    EXPECT_EQ(out, GetParam().entries);
}

// The result is false only where a tag is missing or the two are in the wrong order; bad items
// between proper tags do not fail the block. The first {|} splits name from value, so B{|}x{|}y
// gives the value x{|}y. A repeated name keeps its last value, a stray @END@ ahead of the first
// item leaves the map empty, and text after the closing tag is ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, BlockParse,
    ::testing::Values(
        BlockCase{
            "<headers>@START@A{|}1@END@@START@B{|}x{|}y@END@</headers>", true, {{"A", "1"}, {"B", "x{|}y"}}},
        BlockCase{"<headers></headers>", true, {}},
        BlockCase{"</headers><headers>@START@A{|}1@END@", false, {}},
        BlockCase{"<headers>@START@A{|}1@END@", false, {}},
        BlockCase{"@START@A{|}1@END@</headers>", false, {}}, BlockCase{"", false, {}},
        // An item without "{|}" first: an entry with empty name and value.
        BlockCase{"<headers>@START@junk@END@@START@A{|}1@END@</headers>", true, {{"", ""}, {"A", "1"}}},
        // An item without "{|}" later repeats the previous item.
        BlockCase{"<headers>@START@A{|}1@END@@START@x@END@</headers>", true, {{"A", "1"}}},
        BlockCase{"<headers>@END@@START@A{|}1@END@</headers>", true, {}},
        BlockCase{"<headers>@START@A{|}1@END@@START@A{|}2@END@</headers>", true, {{"A", "2"}}},
        BlockCase{"<headers>@START@A{|}1@END@</headers>@START@B{|}2@END@", true, {{"A", "1"}}},
        BlockCase{"<headers>@START@A{|}1</headers>", true, {}}));

TEST(ResumeFileFormat, BlockTextRunsFromTheFirstAngleToTheFirstNul) {
    EXPECT_EQ(headerBlockText("abc<headers></headers>\0tail"s), "<headers></headers>");
    EXPECT_EQ(headerBlockText("no angle"), "");
    // The first angle bracket counts even when it does not open the headers tag.
    EXPECT_EQ(headerBlockText("x<a>"), "<a>");
}

// A complete file of a 5,000,000-byte download in 2 MiB segments, written by hand.
std::string goldenFile(const std::string& slot0, const std::string& slot1, const std::string& slot2) {
    // Each slot argument must be 21 bytes long. 5000000 / 2097152 gives 2 full segments and so
    // three slots, which puts the block at 18 + 63 = 81; a slot of another length would move it.
    return "Orvex_Download_001"s + slot0 + slot1 + slot2 +
           "<headers>@START@DOWNLOAD_START_ADDRESS{|}0@END@@START@ETAG{|}\"e\"@END@@START@FILE_SIZE{|}"
           "5000000@END@"
           "@START@NO_Of_BYTES_TO_DOWNLOAD{|}5000000@END@@START@SEGMENT_SIZE{|}2097152@END@"
           "@START@SERVER_PATH{|}https://h/f@END@</headers>";
}

TEST(ResumeImage, ReadsAConsistentFile) {
    ResumeImage image;
    std::string reason;
    ASSERT_TRUE(readResumeImage(
        goldenFile("             2097152\n", "                1000\n", std::string(21, '\0')), image, reason))
        << reason;
    // A partly filled segment is valid, and the unwritten slot reads as 0.
    EXPECT_EQ(image.slots, (std::vector<uint64_t>{2097152, 1000, 0}));
    EXPECT_EQ(image.fileSize, 5000000u);
    EXPECT_EQ(image.bytesToDownload, 5000000u);
    EXPECT_EQ(image.segmentSize, 2097152u);
    EXPECT_EQ(image.startAddress, 0u);
    EXPECT_EQ(image.headers.at("ETAG"), "\"e\"");
}

TEST(ResumeImage, LastSegmentBound) {
    ResumeImage image;
    std::string reason;
    // 5,000,000 - 2 * 2,097,152 = 805,696 bytes in the last segment.
    EXPECT_TRUE(readResumeImage(
        goldenFile("\n"s + std::string(20, '\0'), std::string(21, '\0'), "              805696\n"), image,
        reason));
    EXPECT_FALSE(readResumeImage(
        goldenFile(std::string(21, '\0'), std::string(21, '\0'), "              805697\n"), image, reason));
    EXPECT_EQ(reason, "slot 2 claims more bytes than its segment holds");
    // A full segment is bounded by the segment size: 2097152 is accepted in slot 0 above, 2097153
    // is not.
    EXPECT_FALSE(readResumeImage(
        goldenFile("             2097153\n", std::string(21, '\0'), std::string(21, '\0')), image, reason));
}

// 4194304 / 2097152 = 2 without remainder, yet there are still N + 1 = 3 slots, the last one
// standing for zero bytes. The newline and the 62 NUL bytes make up these 63 bytes. The empty ETAG
// is accepted, since that header only has to be present.
TEST(ResumeImage, ExactMultipleLeavesNoRoomInTheLastSlot) {
    std::string file =
        "Orvex_Download_001\n"s + std::string(62, '\0') +
        "<headers>@START@DOWNLOAD_START_ADDRESS{|}0@END@@START@ETAG{|}@END@@START@FILE_SIZE{|}4194304@END@"
        "@START@NO_Of_BYTES_TO_DOWNLOAD{|}4194304@END@@START@SEGMENT_SIZE{|}2097152@END@"
        "@START@SERVER_PATH{|}u@END@</headers>";
    ResumeImage image;
    std::string reason;
    ASSERT_TRUE(readResumeImage(file, image, reason)) << reason;
    EXPECT_EQ(image.slots, (std::vector<uint64_t>{0, 0, 0}));
    // Slot 2 starts at 18 + 21 * 2 = 60. Even one byte is more than its empty segment holds.
    file.replace(60, 21, "                   1\n");
    EXPECT_FALSE(readResumeImage(file, image, reason));
}

struct DamageCase {
    std::string name;
    std::string bytes;
    std::string reason;
};

void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.name;
}

class Damaged : public ::testing::TestWithParam<DamageCase> {};

TEST_P(Damaged, IsRefusedWithAReason) {
    ResumeImage image;
    std::string reason;
    EXPECT_FALSE(readResumeImage(GetParam().bytes, image, reason));
    EXPECT_EQ(reason, GetParam().reason);
    // A refused file must leave no slots behind that a caller could resume from.
    EXPECT_TRUE(image.slots.empty());
}

// The text in from must occur in the golden file: otherwise find() gives npos and replace() throws
// std::out_of_range. Only the first occurrence is changed.
std::string replaceHeader(const std::string& from, const std::string& to) {
    std::string file = goldenFile(std::string(21, '\0'), std::string(21, '\0'), std::string(21, '\0'));
    file.replace(file.find(from), from.size(), to);
    return file;
}

// With 9000000 bytes N is 4, so the block should start at 18 + 21 * 5 = 123 while it lies at 81.
// With 2^64 - 1 bytes there would be 2^43 slots, and the same position check refuses the file. A
// segment size of 0 is treated as a bad number, which keeps it from becoming a divisor.
// 18446744073709551617 is 2^64 + 1 and would wrap to 1 if overflow went unnoticed.
INSTANTIATE_TEST_SUITE_P(
    Table, Damaged,
    ::testing::Values(
        DamageCase{"foreign", "PK\x03\x04 some zip", "the signature is missing"},
        DamageCase{"empty", "", "the signature is missing"},
        DamageCase{"leading space",
                   " " + goldenFile(std::string(21, ' '), std::string(21, ' '), std::string(21, ' ')),
                   "the signature is missing"},
        DamageCase{"no block", "Orvex_Download_001\n", "the header block is malformed"},
        DamageCase{"slot text",
                   goldenFile("     abc     2097152\n", std::string(21, '\0'), std::string(21, '\0')),
                   "slot 0 is damaged"},
        DamageCase{"segment size zero", replaceHeader("SEGMENT_SIZE{|}2097152", "SEGMENT_SIZE{|}0"),
                   "a numeric header is missing or not decimal"},
        DamageCase{"signed size", replaceHeader("FILE_SIZE{|}5000000", "FILE_SIZE{|}-5000000"),
                   "a numeric header is missing or not decimal"},
        DamageCase{"huge size", replaceHeader("FILE_SIZE{|}5000000", "FILE_SIZE{|}18446744073709551617"),
                   "a numeric header is missing or not decimal"},
        DamageCase{"missing etag", replaceHeader("@START@ETAG{|}\"e\"@END@", ""),
                   "the header ETAG is missing"},
        DamageCase{"wrong slot count",
                   replaceHeader("NO_Of_BYTES_TO_DOWNLOAD{|}5000000", "NO_Of_BYTES_TO_DOWNLOAD{|}9000000"),
                   "the header block is not where the slot count puts it"},
        DamageCase{"huge slot count",
                   replaceHeader("NO_Of_BYTES_TO_DOWNLOAD{|}5000000",
                                 "NO_Of_BYTES_TO_DOWNLOAD{|}18446744073709551615"),
                   "the header block is not where the slot count puts it"}),
    [](const auto& info) {
        std::string name = info.param.name;
        // Test names may not contain spaces, so "leading space" becomes leading_space.
        for (char& c : name)
            if (c == ' ') c = '_';
        return name;
    });

TEST(ResumeImage, EveryTruncationIsRefused) {
    const std::string file =
        goldenFile("             2097152\n", "                1000\n", "              805696\n");
    ResumeImage image;
    std::string reason;
    // The whole file has to be accepted first, or the refusals below could have a cause other than
    // the cut.
    ASSERT_TRUE(readResumeImage(file, image, reason));
    // The longest cut lacks only the final angle bracket of the closing tag.
    for (size_t length = 0; length < file.size(); ++length) {
        EXPECT_FALSE(readResumeImage(file.substr(0, length), image, reason)) << "length " << length;
    }
}

TEST(ResumeImage, OversizeFileIsRefused) {
    std::string big = goldenFile(std::string(21, '\0'), std::string(21, '\0'), std::string(21, '\0'));
    // The padding follows a valid file, so the length is what gets it refused.
    big.resize(kMaxResumeFileSize + 1, 'x');
    ResumeImage image;
    std::string reason;
    EXPECT_FALSE(readResumeImage(big, image, reason));
    EXPECT_EQ(reason, "the file is too large");
}

}  // namespace
}  // namespace gde
