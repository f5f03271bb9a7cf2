#pragma once
// Shared set-up for the extraction tests: a profile whose "/tmp" lies in a temporary folder, a
// captured log, an archive path and a destination inside a work folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "download/unzip/UnzipHandler.h"
#include "testing/support/LogCapture.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"
#include "testing/zip/ZipWriter.h"

namespace unzip_test {

namespace fs = std::filesystem;
using lumaris::testing::ZipEntrySpec;

class UnzipTest : public ::testing::Test {
protected:
    lumaris::testing::ProfileScope profile;
    lumaris::testing::LogCapture log;
    std::string work = profile.Dir() + "/work";
    std::string zip = work + "/archive.zip";
    std::string dest = work + "/out";
    // Deflated entries up to this size are inflated whole, larger ones streamed.
    size_t wholeEntryLimit = orvex::UnzipHandler::kWholeEntryLimit;

    void SetUp() override { fs::create_directories(work); }
    void TearDown() override {
        if (!HasFailure()) return;
        for (const auto& line : log.Lines())
            std::cerr << "log " << line.level << ": " << line.message << "\n";
    }

    void Write(const std::vector<ZipEntrySpec>& entries) {
        ASSERT_TRUE(lumaris::testing::WriteZip(zip, entries));
    }

    // A handler with short pauses between retries.
    std::unique_ptr<orvex::UnzipHandler> Handler(int32_t entryMode = 0) {
        auto handler = std::make_unique<orvex::UnzipHandler>(std::string(), entryMode);
        handler->setRetryInterval(std::chrono::milliseconds(1));
        handler->setWholeEntryLimit(wholeEntryLimit);
        return handler;
    }

    bool Extract(int32_t entryMode = 0, bool flatten = false, int32_t mode = -1) {
        return Handler(entryMode)->extractAll(zip, dest, flatten, mode);
    }

    static std::string Read(const std::string& path) { return lumaris::testing::ReadFile(path); }

    static mode_t Mode(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    // Every path below the folder, relative, sorted.
    static std::vector<std::string> Tree(const std::string& folder) {
        std::vector<std::string> paths;
        if (!fs::exists(folder)) return paths;
        for (const auto& e : fs::recursive_directory_iterator(folder))
            paths.push_back(fs::relative(e.path(), folder).string());
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    bool Logged(const std::string& text) const { return log.Has(text); }

    // True when some captured line begins with the text.
    bool LoggedPrefix(const std::string& prefix) const {
        for (const auto& line : log.Lines())
            if (line.message.rfind(prefix, 0) == 0) return true;
        return false;
    }
};

// The same tests with every deflated entry inflated whole, and with every one streamed.
class UnzipBothPaths : public UnzipTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        UnzipTest::SetUp();
        if (!GetParam()) wholeEntryLimit = 0;
    }
};

// Deterministic bytes that do not compress to nothing.
inline std::string Noise(size_t size, uint32_t seed = 1) {
    std::string data(size, '\0');
    uint32_t x = seed * 2654435761u + 12345;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        data[i] = static_cast<char>(x & 0x3F);  // limited alphabet: compressible, not trivial
    }
    return data;
}

}  // namespace unzip_test
