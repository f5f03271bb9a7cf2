/*
 * Tests the MD5 and SHA-256 validators and their factory, from digest text and document parsing to
 * whole files and the documents written for them. Document cases start from a Doc, change some of
 * its fields, render it with Text and pass the result to initialize or to the factory. DocFor
 * builds a document that matches given data, with digests that Hex takes straight from the
 * platform function and not from a validator. Refusals are often checked by their logged reason as
 * well as by the false result, so the LogCapture is created before the call under test.
 */
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "download/validation/MD5Validator.h"
#include "download/validation/SHA256Validator.h"
#include "download/validation/ValidatorFactory.h"
#include "platform/crypto/Digest.h"
#include "testing/support/LogCapture.h"
#include "testing/support/TempDir.h"

using lumaris::testing::LogCapture;
using lumaris::testing::ReadFile;
using lumaris::testing::TempDir;
using lumaris::testing::WriteFile;
using orvex::MD5Validator;
using orvex::SHA256Validator;
using orvex::ValidatorBase;
using orvex::ValidatorFactory;

namespace {

// Points into the string's own storage, so the string must outlive the use of the pointer. A
// temporary, as in Bytes("abc"), lasts until the end of the full expression, which covers the call
// it is passed to.
const uint8_t* Bytes(const std::string& text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}

// Writes the high half of each byte first: 0xab gives digits 10 and 11 of the table, hence "ab".
// The table has lower-case letters only, because stored digests are compared exactly.
std::string Hex(lumaris::platform::DigestKind kind, const std::string& data) {
    std::vector<uint8_t> digest;
    EXPECT_TRUE(lumaris::platform::ComputeDigest(kind, data.data(), data.size(), digest));
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : digest) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

// The defaults describe an asset of 24 bytes in segments of 10, 10 and 4, but the segment list
// starts empty. A test that wants an accepted document must add three segments or change the
// count.
struct Doc {
    std::string segmentSize = "10";
    std::string lastSegmentSize = "4";
    std::string segmentCount = "3";
    std::string algorithm = "TYPE1";
    std::vector<std::string> segments;  // whole <segment .../> elements

    // An empty size, last size or count leaves its whole element out, which is how the tests
    // produce a missing value. The algorithm element is written in every case.
    std::string Text() const {
        std::string text = "<validationInfo>";
        if (!segmentSize.empty()) text += "<segmentSize>" + segmentSize + "</segmentSize>";
        text += "<version>1.0</version><algorithm>" + algorithm + "</algorithm>";
        if (!segmentCount.empty()) text += "<segmentCount>" + segmentCount + "</segmentCount>";
        if (!lastSegmentSize.empty()) text += "<lastSegmentSize>" + lastSegmentSize + "</lastSegmentSize>";
        text += "<segments>";
        for (const auto& s : segments)
            text += s;
        return text + "</segments></validationInfo>";
    }
};

// Numbers in the document start at 1, while the index passed to a validator starts at 0, so index
// 0 belongs to segment number 1.
std::string Segment(int number, const std::string& digest) {
    return "<segment segmentNumber=\"" + std::to_string(number) + "\">" + digest + "</segment>";
}

// A document for the data cut into segments of `size`, MD5 or SHA-256.
Doc DocFor(const std::string& data, size_t size, bool sha256) {
    Doc doc;
    doc.algorithm = sha256 ? "TYPE2" : "TYPE1";
    const auto kind = sha256 ? lumaris::platform::DigestKind::Sha256 : lumaris::platform::DigestKind::Md5;
    size_t count = 0;
    // Each round overwrites the last segment size, so the value of the final round stays. For 36
    // bytes and size 10 the starts are 0, 10, 20 and 30, and the last round stores min(10, 6) = 6.
    // The size must be above 0, or the loop would not advance.
    for (size_t at = 0; at < data.size(); at += size) {
        doc.segments.push_back(Segment(static_cast<int>(++count), Hex(kind, data.substr(at, size))));
        doc.lastSegmentSize = std::to_string(std::min(size, data.size() - at));
    }
    doc.segmentSize = std::to_string(size);
    doc.segmentCount = std::to_string(count);
    return doc;
}

}  // namespace

// The expected texts are fixed values, so this test does not depend on Hex. The empty input shows
// that a length of 0 is digested and not refused.
TEST(DigestText, LowerCaseHexOfPublishedVectors) {
    struct Case {
        std::string input, md5, sha256;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    MD5Validator md5;
    SHA256Validator sha;
    for (const auto& c : cases) {
        std::string text;
        ASSERT_TRUE(
            md5.getSignatureStringOfData(Bytes(c.input), static_cast<uint32_t>(c.input.size()), text));
        EXPECT_EQ(text, c.md5);
        // The text still holds the MD5 result here, so the comparison below also shows that the
        // output is replaced and not appended to.
        ASSERT_TRUE(
            sha.getSignatureStringOfData(Bytes(c.input), static_cast<uint32_t>(c.input.size()), text));
        EXPECT_EQ(text, c.sha256);
    }
    EXPECT_EQ(md5.getAlgorithmCode(), 1u);
    EXPECT_EQ(md5.getAlgorithmName(), "TYPE1");
    EXPECT_EQ(sha.getAlgorithmCode(), 2u);
    EXPECT_EQ(sha.getAlgorithmName(), "TYPE2");
}

TEST(DigestText, HexNeedsTwiceTheLengthPlusOne) {
    LogCapture log;
    MD5Validator v;
    // The explicit length of 16 is needed because the fourth byte is 0; without it the string
    // would end after three bytes.
    const std::string bytes("\x01\xab\xff\x00\x10\x20\x30\x40\x50\x60\x70\x80\x90\xa0\xb0\xc0", 16);
    char buffer[33];
    ASSERT_TRUE(v.getHashValueInHex(Bytes(bytes), 16, buffer, 33));
    EXPECT_STREQ(buffer, "01abff00102030405060708090a0b0c0");
    // 16 bytes need 2 x 16 + 1 = 33 characters. A capacity of 32 would hold the digits but not the
    // closing NUL, so it is refused.
    EXPECT_FALSE(v.getHashValueInHex(Bytes(bytes), 16, buffer, 32));
    EXPECT_TRUE(log.Has("Failed in getHashValueInHex  while calculating buffer requirement"));
}

TEST(ValidatorInitialize, RefusesBrokenDocumentsWithTheirReason) {
    struct Case {
        const char* what;
        std::string text;
        std::string message;
    };
    // Starts from a document that initialize accepts and applies a single change, so the expected
    // message can be traced to that change. The one-letter digests are enough, because initialize
    // does not require digest text of the right length.
    auto with = [](auto change) {
        Doc d;
        d.segments = {Segment(1, "a"), Segment(2, "b"), Segment(3, "c")};
        change(d);
        return d.Text();
    };
    // The limits are tested from the refused side: 11 is just above the segment size of 10, and
    // two or four elements stand against a count of 3. The document with another root holds a
    // valid segmentSize, so its message shows that the value is looked up below validationInfo.
    const Case cases[] = {
        {"not xml", "<validationInfo>", "Signature file could not be initialized"},
        {"empty", "", "Signature file could not be initialized"},
        {"no segment size", with([](Doc& d) { d.segmentSize.clear(); }), "Segment size not specified"},
        {"segment size text", with([](Doc& d) { d.segmentSize = "abc"; }),
         "Invalid segment size (abc) specified"},
        {"segment size 0", with([](Doc& d) { d.segmentSize = "0"; }), "Invalid segment size (0) specified"},
        {"no last size", with([](Doc& d) { d.lastSegmentSize.clear(); }), "Last segment size not specified"},
        {"last size 0", with([](Doc& d) { d.lastSegmentSize = "0"; }),
         "Invalid Last segment size (0) specified"},
        {"last above size", with([](Doc& d) { d.lastSegmentSize = "11"; }),
         "Last segment size is more than segment size"},
        {"no count", with([](Doc& d) { d.segmentCount.clear(); }), "Segment count not specified"},
        {"count 0", with([](Doc& d) { d.segmentCount = "0"; }), "Segment count is invalid"},
        {"fewer elements", with([](Doc& d) { d.segments.pop_back(); }),
         "Segment count mismatch in the validation information"},
        {"more elements", with([](Doc& d) { d.segments.push_back(Segment(4, "d")); }),
         "Segment count mismatch in the validation information"},
        {"no elements", with([](Doc& d) { d.segments.clear(); }),
         "Segment count mismatch in the validation information"},
        {"other root", "<other><segmentSize>10</segmentSize></other>", "Segment size not specified"},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps the message of an earlier case from satisfying a later
        // one.
        LogCapture log;
        MD5Validator v;
        EXPECT_FALSE(v.initialize(c.text)) << c.what;
        EXPECT_TRUE(log.Has(c.message)) << c.what;
        // Holds for every line the failed call logged, not just for the expected message.
        for (const auto& line : log.Lines()) {
            EXPECT_EQ(line.level, 50) << c.what;
            EXPECT_EQ(line.className, "Validator") << c.what;
            EXPECT_EQ(line.module, "OOBEUtils") << c.what;
        }
    }
}

// Leading blanks, a plus sign and trailing text are accepted around the digits, whereas "abc",
// with no leading number, is refused in the test above. The last size equals the segment size
// here, which is the largest value allowed.
TEST(ValidatorInitialize, NumbersAreTheLeadingDecimalOfTheText) {
    Doc d;
    d.segmentSize = " 1048576 bytes";
    d.lastSegmentSize = "+1048576";
    d.segmentCount = "3";
    d.segments = {Segment(1, "a"), Segment(2, "b"), Segment(3, "c")};
    MD5Validator v;
    ASSERT_TRUE(v.initialize(d.Text()));
    EXPECT_EQ(v.getSegmentSize(), 1048576u);
    EXPECT_EQ(v.getLastSegmentSize(), 1048576u);
    EXPECT_EQ(v.getSegmentCount(), 3u);
    // 1048576 + (3 - 1) x 1048576 = 3145728.
    EXPECT_EQ(v.getAssetSize(), 3145728u);
}

// The last size of 11 fails against the segment size of 10 before the count is read. Both sizes
// therefore stay set while the count is still 0, and the absent segments are not what causes the
// failure.
TEST(ValidatorInitialize, ValuesBeforeAFailingCheckStay) {
    Doc d;
    d.lastSegmentSize = "11";
    MD5Validator v;
    EXPECT_FALSE(v.initialize(d.Text()));
    EXPECT_EQ(v.getSegmentSize(), 10u);
    EXPECT_EQ(v.getLastSegmentSize(), 11u);
    EXPECT_EQ(v.getSegmentCount(), 0u);
}

TEST(ValidatorAssetSize, FollowsTheDeclaredCountAndIsZeroWhenEmpty) {
    MD5Validator empty;
    // With no declared segment the answer is 0 and the formula with count - 1 is not applied.
    EXPECT_EQ(empty.getAssetSize(), 0u);

    // Segment elements in any order: the count and the sizes decide.
    Doc d;
    d.segments = {Segment(3, "c"), Segment(1, "a"), Segment(2, "b")};
    MD5Validator v;
    ASSERT_TRUE(v.initialize(d.Text()));
    // The element for segment 3 comes first in the document, yet the size of 4 is still counted
    // once, for the highest number.
    EXPECT_EQ(v.getAssetSize(), 4u + 2u * 10u);
}

// Each case has three elements for a declared count of 3, so the count check passes and the
// segment numbers alone cause the refusal.
TEST(ValidatorInitialize, SegmentNumbersMustBeExactlyOneToTheCount) {
    struct Case {
        const char* what;
        std::vector<std::string> segments;
        std::string message;
    };
    // When number 2 is skipped, the message names 4: numbers 1 and 3 lie within 1 to 3, and 4 is
    // the first one outside. When a number is repeated, all of them are in range, so the
    // repetition itself has to be detected.
    const Case cases[] = {
        {"number skipped",
         {Segment(1, "a"), Segment(3, "c"), Segment(4, "d")},
         "Invalid segment number (4) in the validation information"},
        {"no number",
         {Segment(1, "a"), "<segment>b</segment>", Segment(3, "c")},
         "Invalid segment number () in the validation information"},
        {"number 0",
         {Segment(0, "z"), Segment(2, "b"), Segment(3, "c")},
         "Invalid segment number (0) in the validation information"},
        {"number text",
         {Segment(1, "a"), "<segment segmentNumber=\"two\">b</segment>", Segment(3, "c")},
         "Invalid segment number (two) in the validation information"},
        {"number beyond the count",
         {Segment(1, "a"), Segment(2, "b"), Segment(9, "c")},
         "Invalid segment number (9) in the validation information"},
        {"number twice",
         {Segment(1, "a"), Segment(1, "b"), Segment(3, "c")},
         "Segment number 1 appears more than once in the validation information"},
    };
    for (const auto& c : cases) {
        Doc d;
        d.segments = c.segments;
        LogCapture log;
        MD5Validator v;
        EXPECT_FALSE(v.initialize(d.Text())) << c.what;
        EXPECT_TRUE(log.Has(c.message)) << c.what;
        // The factory must refuse the same document, so a caller never receives a partly filled
        // validator from it.
        EXPECT_FALSE(ValidatorFactory().createFromString(d.Text())) << c.what;
    }
    // The complete map of the same shape passes.
    Doc good;
    good.segments = {Segment(1, "a"), Segment(2, "b"), Segment(3, "c")};
    MD5Validator v;
    EXPECT_TRUE(v.initialize(good.Text()));
}

// The asset is cut into 10, 10 and 4 bytes. The size of a full segment is refused for index 2, and
// the last size is refused for index 0.
TEST(ValidatorSegmentSize, LastSegmentSizeOnlyForTheLastIndex) {
    MD5Validator v;
    Doc d;
    d.segments = {Segment(1, "a"), Segment(2, "b"), Segment(3, "c")};
    ASSERT_TRUE(v.initialize(d.Text()));
    EXPECT_TRUE(v.isSegmentSizeValid(10, 0));
    EXPECT_TRUE(v.isSegmentSizeValid(10, 1));
    EXPECT_TRUE(v.isSegmentSizeValid(4, 2));
    EXPECT_FALSE(v.isSegmentSizeValid(10, 2));
    LogCapture log;
    EXPECT_FALSE(v.isSegmentSizeValid(4, 0));
    EXPECT_TRUE(log.Has("Downloaded Size=4 of segmentID=0 does match Validator Size=10"));
    // Sizes are compared in full, not cut to 32 bits.
    EXPECT_FALSE(v.isSegmentSizeValid((1ull << 32) + 10, 0));
}

TEST(ValidatorSegment, DigestMustMatchExactly) {
    const std::string data = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 bytes: 10, 10, 10, 6
    for (bool sha : {false, true}) {
        std::unique_ptr<ValidatorBase> v = ValidatorFactory().createFromString(DocFor(data, 10, sha).Text());
        ASSERT_TRUE(v);
        for (uint32_t i = 0; i < 4; ++i) {
            // substr stops at the end of the data, so the part for index 3 is the 6 bytes from 30
            // to 35.
            const std::string part = data.substr(i * 10, 10);
            EXPECT_TRUE(v->isSegmentValid(Bytes(part), static_cast<uint32_t>(part.size()), i)) << i;
        }
        LogCapture log;
        // The bytes of segment 0 are offered as segment 1: the length is right and only the
        // content differs.
        EXPECT_FALSE(v->isSegmentValid(Bytes(data), 10, 1));
        std::string computed, stored;
        ASSERT_TRUE(v->getSignatureStringOfData(Bytes(data), 10, computed));
        // Digests bytes 10 to 19 to get the text that the document stores for index 1, which the
        // mismatch message must quote beside the computed one.
        ASSERT_TRUE(v->getSignatureStringOfData(Bytes(data) + 10, 10, stored));
        EXPECT_TRUE(log.Has("Signature MISMATCH of segmentID 1 Download Data Signature = " + computed +
                            " and Signature from ValidationXML = " + stored));
        // Four segments have the indexes 0 to 3, so 4 is the first one without a stored digest.
        EXPECT_FALSE(v->isSegmentValid(Bytes(data), 10, 4));
        EXPECT_TRUE(log.Has("SegmentID 4 is not present in validationXML MAP structure"));
    }
}

// Both texts are the MD5 digest of "abc" and differ only in letter case. initialize accepts
// either, and the difference shows only when a segment is checked.
TEST(ValidatorSegment, UpperCaseDigestInTheDocumentNeverMatches) {
    Doc d;
    d.segmentCount = "1";
    d.lastSegmentSize = "3";
    d.segments = {Segment(1, "900150983CD24FB0D6963F7D28E17F72")};
    MD5Validator v;
    ASSERT_TRUE(v.initialize(d.Text()));
    EXPECT_FALSE(v.isSegmentValid(Bytes("abc"), 3, 0));
    d.segments = {Segment(1, "900150983cd24fb0d6963f7d28e17f72")};
    MD5Validator lower;
    ASSERT_TRUE(lower.initialize(d.Text()));
    EXPECT_TRUE(lower.isSegmentValid(Bytes("abc"), 3, 0));
}

// The 65536 bytes make 16 segments of 4096. Thread t checks t, t + 4, t + 8 and t + 12, so the
// four threads together cover all 16 in each round, with every check reading the same validator.
TEST(ValidatorSegment, ConcurrentChecksOfOneValidator) {
    std::string data(64 * 1024, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    std::unique_ptr<ValidatorBase> v = ValidatorFactory().createFromString(DocFor(data, 4096, true).Text());
    ASSERT_TRUE(v);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs. The
        // other captures are references to locals, which stay alive because the threads are joined
        // before the test ends.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round)
                for (uint32_t i = t; i < 16; i += 4)
                    if (!v->isSegmentValid(Bytes(data) + i * 4096, 4096, i)) ++failures;
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

// GoogleTest builds a new fixture object for each test, so the files of one test are not seen by
// another.
class ValidatorFiles : public ::testing::Test {
protected:
    TempDir dir;
    // The i >> 3 term breaks up the 256-byte cycle of i * 31, so that segments differ: those of
    // 1000 bytes begin with the values 0, 101 and 202.
    std::string data = [] {
        std::string d(2500, '\0');
        for (size_t i = 0; i < d.size(); ++i)
            d[i] = static_cast<char>((i * 31) ^ (i >> 3));
        return d;
    }();
};

TEST_F(ValidatorFiles, SignatureFileHasTheDocumentLayoutAndValidatesTheFile) {
    WriteFile(dir / "data.bin", data);
    SHA256Validator writer;
    // 2500 bytes in segments of 1000 give 1000, 1000 and 500, hence a count of 3 and a last size
    // of 500.
    ASSERT_TRUE(writer.createSignatureFile(dir / "data.bin", dir / "data.xml", 1000));
    // The writer itself answers for the file it digested.
    EXPECT_EQ(writer.getSegmentCount(), 3u);
    EXPECT_EQ(writer.getAssetSize(), 2500u);
    EXPECT_TRUE(writer.isAssetValid(dir / "data.bin"));

    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file((dir / "data.xml").c_str()));
    pugi::xml_node root = doc.document_element();
    EXPECT_STREQ(root.name(), "validationInfo");
    std::vector<std::string> names;
    for (pugi::xml_node child : root.children())
        names.push_back(child.name());
    // Compares the names as a sequence, so a changed order of the elements fails as well as a
    // missing or added one.
    EXPECT_EQ(names, (std::vector<std::string>{"segmentSize", "version", "algorithm", "segmentCount",
                                               "lastSegmentSize", "segments"}));
    EXPECT_STREQ(root.child_value("segmentSize"), "1000");
    EXPECT_STREQ(root.child_value("version"), "1.0");
    EXPECT_STREQ(root.child_value("algorithm"), "TYPE2");
    EXPECT_STREQ(root.child_value("segmentCount"), "3");
    EXPECT_STREQ(root.child_value("lastSegmentSize"), "500");
    int number = 0;
    for (pugi::xml_node segment : root.child("segments").children("segment")) {
        ++number;
        EXPECT_EQ(segment.attribute("segmentNumber").as_int(), number);
        EXPECT_EQ(std::string(segment.child_value()),
                  Hex(lumaris::platform::DigestKind::Sha256, data.substr((number - 1) * 1000, 1000)));
    }
    EXPECT_EQ(number, 3);

    // Reads the document back through the factory, so the written layout is also checked against
    // the parser and not just against the expected text.
    std::unique_ptr<ValidatorBase> checker = ValidatorFactory().createFromPath(dir / "data.xml");
    ASSERT_TRUE(checker);
    EXPECT_EQ(checker->getAlgorithmName(), "TYPE2");
    EXPECT_EQ(checker->getAssetSize(), 2500u);
    EXPECT_TRUE(checker->isAssetValid(dir / "data.bin"));

    std::string changed = data;
    // Offset 1500 lies in the segment with index 1, which covers 1000 to 1999. The file keeps its
    // size, so the digest and not the size check has to refuse it, and a single mismatch line is
    // expected.
    changed[1500] ^= 1;
    WriteFile(dir / "changed.bin", changed);
    LogCapture log;
    EXPECT_FALSE(checker->isAssetValid(dir / "changed.bin"));
    EXPECT_EQ(log.Lines().size(), 1u);
    EXPECT_NE(log.Lines().at(0).message.find("Signature MISMATCH of segmentID 1 "), std::string::npos);
}

TEST_F(ValidatorFiles, WrongSizeOrMissingFileIsInvalidWithoutAMessage) {
    WriteFile(dir / "data.bin", data);
    MD5Validator writer;
    ASSERT_TRUE(writer.createSignatureFile(dir / "data.bin", dir / "data.xml", 1024));
    std::unique_ptr<ValidatorBase> v = ValidatorFactory().createFromPath(dir / "data.xml");
    ASSERT_TRUE(v);
    // One byte more than the asset size of 2500, with all declared segments unchanged.
    WriteFile(dir / "longer.bin", data + "x");
    LogCapture log;
    EXPECT_FALSE(v->isAssetValid(dir / "longer.bin"));
    EXPECT_FALSE(v->isAssetValid(dir / "missing.bin"));
    EXPECT_TRUE(log.Lines().empty());
    MD5Validator empty;
    EXPECT_FALSE(empty.isAssetValid(dir / "data.bin"));
}

TEST_F(ValidatorFiles, HugeDeclaredSegmentSizeReadsOnlyWhatTheFileHolds) {
    Doc d;
    // The value fits an unsigned 32-bit number but not a signed one. With one segment the asset
    // size is 3 + 0 x 4000000000 = 3, so the 3-byte file matches although the declared segment
    // size is close to 4 GB.
    d.segmentSize = "4000000000";
    d.lastSegmentSize = "3";
    d.segmentCount = "1";
    d.segments = {Segment(1, "900150983cd24fb0d6963f7d28e17f72")};
    WriteFile(dir / "abc", "abc");
    MD5Validator v;
    ASSERT_TRUE(v.initialize(d.Text()));
    EXPECT_TRUE(v.isAssetValid(dir / "abc"));
}

TEST_F(ValidatorFiles, SignatureFileEdgeCases) {
    LogCapture log;
    MD5Validator v;
    EXPECT_FALSE(v.createSignatureFile(dir / "missing", dir / "out.xml", 10));
    const std::string said = "Data file could not be opened at path " + (dir / "missing") + ": ";
    const auto lines = log.Lines();
    // rfind with position 0 tests for a prefix; the text after the colon is left open.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const auto& line) { return line.message.rfind(said, 0) == 0; }));
    WriteFile(dir / "data.bin", data);
    // A segment size of 0 could not divide the file, so it is refused although the data file
    // exists.
    EXPECT_FALSE(v.createSignatureFile(dir / "data.bin", dir / "out.xml", 0));

    // An empty file gives a document with no segments, which no validator accepts.
    WriteFile(dir / "empty", "");
    MD5Validator e;
    // Writing succeeds for the empty file, but the count of 0 in the result is a value that
    // initialize refuses.
    ASSERT_TRUE(e.createSignatureFile(dir / "empty", dir / "empty.xml", 10));
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file((dir / "empty.xml").c_str()));
    EXPECT_STREQ(doc.document_element().child_value("segmentCount"), "0");
    EXPECT_FALSE(ValidatorFactory().createFromPath(dir / "empty.xml"));

    // A segment size exactly dividing the file.
    MD5Validator exact;
    // 2500 / 500 gives five full segments. The last size must then be written as 500 and not as
    // the remainder 0, which initialize would refuse.
    ASSERT_TRUE(exact.createSignatureFile(dir / "data.bin", dir / "exact.xml", 500));
    std::unique_ptr<ValidatorBase> back = ValidatorFactory().createFromPath(dir / "exact.xml");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->getSegmentCount(), 5u);
    EXPECT_EQ(back->getLastSegmentSize(), 500u);
    EXPECT_TRUE(back->isAssetValid(dir / "data.bin"));
}

TEST(ValidatorFactoryTest, TypesAreCaseSensitive) {
    ValidatorFactory factory;
    LogCapture log;
    auto md5 = factory.createFromType("TYPE1");
    ASSERT_TRUE(md5);
    EXPECT_NE(dynamic_cast<MD5Validator*>(md5.get()), nullptr);
    auto sha = factory.createFromType("TYPE2");
    ASSERT_TRUE(sha);
    EXPECT_NE(dynamic_cast<SHA256Validator*>(sha.get()), nullptr);
    EXPECT_TRUE(log.Has("createFromType Validator type is TYPE2"));

    // Drops the lines of the two successful calls, so the count of 2 below belongs to the refused
    // name alone.
    log.Clear();
    EXPECT_FALSE(factory.createFromType("type1"));
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    // The type line is logged before the name is compared, so even an unknown name gives it,
    // followed by the warning.
    EXPECT_EQ(lines[0].message, "createFromType Validator type is type1");
    EXPECT_EQ(lines[0].level, 30);
    EXPECT_EQ(lines[1].message, "Validator type (type1) is not defined");
    EXPECT_EQ(lines[1].level, 40);
    EXPECT_EQ(lines[1].className, "ValidatorFactory");
}

TEST(ValidatorFactoryTest, DocumentsThatFailGiveNone) {
    ValidatorFactory factory;
    LogCapture log;
    EXPECT_FALSE(factory.createFromString("not xml"));
    EXPECT_FALSE(factory.createFromString("<validationInfo><segmentSize>1</segmentSize></validationInfo>"));
    EXPECT_FALSE(factory.createFromPath("/nonexistent/validation.xml"));
    // All three calls fail before an algorithm name is known: two documents cannot be loaded and
    // one has no algorithm element. createFromType is not reached, so not even its type line
    // appears.
    EXPECT_TRUE(log.Lines().empty());

    Doc d;  // count 3, no segments
    EXPECT_FALSE(factory.createFromString(d.Text()));
    EXPECT_TRUE(log.Has("Segment count mismatch in the validation information"));
    // Two messages describe one refusal: the validator gives the reason, then the factory reports
    // that it has no validator to return.
    EXPECT_TRUE(log.Has("Validator could not be initialized"));

    // This document has no segments either, but the algorithm is looked at first, so the unknown
    // type is what gets reported.
    Doc unknown;
    unknown.algorithm = "TYPE3";
    EXPECT_FALSE(factory.createFromString(unknown.Text()));
    EXPECT_TRUE(log.Has("Validator type (TYPE3) is not defined"));

    TempDir dir;
    WriteFile(dir / "v.xml", d.Text());
    log.Clear();
    EXPECT_FALSE(factory.createFromPath(dir / "v.xml"));
    EXPECT_TRUE(log.Has("Validator could not be initialized"));
}
