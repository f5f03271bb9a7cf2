// Downloads onto a small volume of their own (a tmpfs mounted for the test; root): a file the volume
// cannot hold fails as a full disk before anything is written, and a run that fills the volume and
// cannot be resumed gives the space back when it ends. Skipped where no tmpfs can be mounted.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "download/engine/EngineLog.h"
#include "download/engine/FileDownloadManager.h"
#include "download/engine/HttpCommunicatorFactory.h"
#include "download/engine/RetryCounter.h"
#include "download/engine/tests/TestSupport.h"
#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"
#include "testing/support/Wait.h"

namespace gde {
namespace {

using lumaris::testing::Answer;
using lumaris::testing::FileOptions;
using lumaris::testing::FixtureServer;
using lumaris::testing::LoggedRequest;

constexpr uint64_t kVolumeBytes = 4u << 20;
constexpr uint64_t kFileBytes = 16u << 20;
constexpr uint64_t kSegment = 0x40000;
constexpr const char* kPath = "/files/big.bin";

std::string pattern(size_t length) {
    std::string bytes(length, '\0');
    uint32_t x = 2463534242u;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return bytes;
}

// Counts error notifications.
class Errors : public IDleIntercept {
public:
    int32_t notify(uint32_t, void*, uint32_t) override {
        struct statvfs st {};
        if (count.load() == 0 && ::statvfs(volume.c_str(), &st) == 0)
            freeAtFirst = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
        ++count;
        return 0;
    }
    std::string volume;
    std::atomic<uint64_t> freeAtFirst{0};
    std::atomic<int> count{0};
};

class SmallVolume : public ::testing::Test {
protected:
    void SetUp() override {
        volume_ = dir_ / "volume";
        std::filesystem::create_directories(volume_);
        const std::string options = "size=" + std::to_string(kVolumeBytes) + ",mode=0755";
        if (::mount("tmpfs", volume_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            GTEST_SKIP() << "a tmpfs cannot be mounted here (" << std::strerror(errno)
                         << "): the small-volume cases need root";
        }
        mounted_ = true;
    }

    void TearDown() override {
        manager_.reset();
        closeEngineLog();
        if (mounted_) ::umount2(volume_.c_str(), MNT_DETACH);
    }

    uint64_t freeBytes() const {
        struct statvfs st {};
        if (::statvfs(volume_.c_str(), &st) != 0) return 0;
        return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    }

    FileDownloadManager& make() {
        manager_ = std::make_unique<FileDownloadManager>(
            std::make_shared<HttpCommunicatorFactory>(testing::fastTimings()));
        manager_->globalData().setSleeper([](std::chrono::milliseconds) {});
        manager_->addIntercept(NOTIFY_ERROR, &errors_);
        return *manager_;
    }

    DownloadInput input(bool singleStream) const {
        DownloadInput in;
        in.serverfullpath = server_.Url(kPath);
        in.targetDirectory = volume_ + "/out/deeper";
        in.preference.segmentSize = kSegment;
        in.preference.connectionCount = 2;
        in.preference.isSingleStreamFileDownload = singleStream ? 1 : 0;
        in.adaptiveThreadActivation = 0;
        return in;
    }

    size_t gets() const {
        size_t n = 0;
        for (const LoggedRequest& r : server_.RequestsFor(kPath))
            n += r.method == "GET" ? 1 : 0;
        return n;
    }

    lumaris::testing::ProfileScope profile_{lumaris::testing::HttpProfileKeys()};
    lumaris::testing::TempDir dir_;
    std::string volume_;
    bool mounted_ = false;
    FixtureServer server_;
    Errors errors_;
    std::unique_ptr<FileDownloadManager> manager_;
};

TEST_F(SmallVolume, AFileTheVolumeCannotHoldFailsAsADiskFullAndLeavesTheSpace) {
    const std::string content = pattern(kFileBytes);
    struct Case {
        const char* name;
        bool singleStream;  // asked for: the size is not known before the answer
        bool chunked;       // the answer does not tell its length either
        bool refusedAtStart;
        bool writesNothing;  // the error comes before the first write
        bool headWithoutLength = false;  // ranges asked for; the size request tells no length
    };
    const Case cases[] = {
        {"ranges, size announced", false, false, true, true},
        {"one stream, its length told by the answer", true, false, false, true},
        {"one stream of unknown length", true, true, false, false},
        {"ranges asked, the size request without a length", false, false, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(volume_ + "/out");
        const uint64_t freeBefore = freeBytes();
        if (c.headWithoutLength) {
            server_.Route(kPath, [&content](const LoggedRequest& r) {
                Answer answer = Answer::Status(200, r.method == "HEAD" ? std::string() : content);
                answer.chunked = r.method == "HEAD";
                return answer;
            });
        } else if (c.singleStream) {
            server_.Route(kPath, [&content, &c](const LoggedRequest&) {
                Answer answer = Answer::Status(200, content);
                answer.chunked = c.chunked;
                return answer;
            });
        } else {
            FileOptions options;
            options.etag = "\"big\"";
            server_.ServeFile(kPath, content, options);
        }
        server_.ClearLog();
        errors_.count = 0;
        errors_.volume = volume_;
        auto& m = make();
        ASSERT_EQ(m.init(input(c.singleStream)), 0);
        const int32_t started = m.start();
        EXPECT_EQ(started != 0, c.refusedAtStart);
        if (started == 0) {
            // The run stops at its error (a pause for the caller, or the end of the run).
            lumaris::testing::WaitUntil(
                [&] { return errors_.count.load() > 0 || m.state() == DLE_FAILED || m.state() == DLE_COMPLETE; },
                "the run's error");
        } else {
            // Refused before any write: no byte of the file was asked for (the range probe aside), and
            // not even its folder made.
            EXPECT_LE(gets(), 1u);
            EXPECT_FALSE(std::filesystem::exists(volume_ + "/out"));
        }
        DownloadErrorInfo error;
        m.getErrorInfo(error);
        EXPECT_EQ(error.errorType, ERROR_OUTPUT_DISK_FULL) << error.message;
        EXPECT_NE(m.state(), static_cast<uint32_t>(DLE_COMPLETE));
        if (c.writesNothing && started == 0) {
            ASSERT_GT(errors_.count.load(), 0);
            EXPECT_GE(errors_.freeAtFirst.load() + 64 * 1024, freeBefore);
        }
        m.stop();
        manager_.reset();
        // Nothing of the download holds the volume once it has ended, not even the folders it made.
        EXPECT_FALSE(std::filesystem::exists(volume_ + "/out/deeper/big.bin.okmdownload"));
        EXPECT_FALSE(std::filesystem::exists(volume_ + "/out"));
        EXPECT_GE(freeBytes() + 64 * 1024, freeBefore);
    }
}

}  // namespace
}  // namespace gde
