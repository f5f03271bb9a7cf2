// Deflated entries inflated whole and streamed give the same files.
#include <random>

#include "download/unzip/tests/UnzipFixture.h"

using namespace unzip_test;
using lumaris::testing::FileEntry;

namespace {

// A fixed seed gives the same bytes in every run. All eight bits vary, so unlike Noise, which uses
// 64 values, this data gains nothing from deflating.
std::string RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char& c : data)
        c = static_cast<char>(random());
    return data;
}

}  // namespace

TEST_F(UnzipTest, WholeAndStreamedInflateGiveTheSameFiles) {
    std::vector<ZipEntrySpec> entries = {
        FileEntry("empty", ""),
        FileEntry("one", "x"),
        FileEntry("text/64k", Noise(64 * 1024, 4)),
        FileEntry("text/64k+1", Noise(64 * 1024 + 1, 5)),
        FileEntry("text/big", Noise(1500 * 1024, 6)),
        FileEntry("random", RandomBytes(700 * 1024, 7)),
        FileEntry("zeros", std::string(3 << 20, '\0')),
    };
    // Stored entries are included to show that the limit, which is meant for deflated ones, does
    // not change their result.
    ZipEntrySpec stored = FileEntry("stored", Noise(300 * 1024, 8));
    stored.method = 0;
    entries.push_back(stored);
    Write(entries);

    // Every entry whole, every one streamed, and the small ones whole with the large ones streamed.
    const size_t limits[] = {orvex::UnzipHandler::kWholeEntryLimit, 0, 100 * 1024};
    for (size_t limit : limits) {
        wholeEntryLimit = limit;
        // A folder for each limit, such as out-102400, so that files from an earlier round cannot
        // hide a failure in a later one. At that limit the 64 KiB texts are inflated whole and the
        // 700 KiB entry is streamed.
        const std::string out = dest + "-" + std::to_string(limit);
        ASSERT_TRUE(Handler()->extractAll(zip, out, false, -1)) << limit;
        for (const auto& e : entries)
            EXPECT_EQ(Read(out + "/" + e.name), e.data) << e.name << " with limit " << limit;
    }
}
