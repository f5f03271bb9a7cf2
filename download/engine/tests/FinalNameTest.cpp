// The final name comes last: every size the run knows (the caller's expected size, the size request's
// length), every segment check and then the caller's own check run on the file under its temporary
// name, and a file that fails one never has the final name, not even for a moment. The folder is
// watched for the name (inotify), and the file is looked at just before it is renamed.
#include <gtest/gtest.h>

#include <sys/inotify.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "download/engine/EngineLog.h"
#include "download/engine/FileDownloadManager.h"
#include "download/engine/HttpCommunicatorFactory.h"
#include "download/engine/RetryCounter.h"
#include "download/engine/tests/FakeCommunicator.h"
#include "download/engine/tests/RunHarness.h"
#include "download/engine/tests/TestSupport.h"
#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/support/GzipBomb.h"
#include "testing/support/NameWatch.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

namespace gde {
namespace {

using lumaris::testing::Answer;
using lumaris::testing::FileOptions;
using lumaris::testing::FixtureServer;
using lumaris::testing::LoggedRequest;
using lumaris::testing::NameWatch;
using testing::readWholeFile;
using testing::RecordingIntercept;
using testing::waitFor;

constexpr uint64_t kSegment = 0x10000;
constexpr const char* kPath = "/files/asset.bin";
constexpr const char* kName = "asset.bin";

class FinalName : public ::testing::Test {
protected:
    void TearDown() override {
        manager_.reset();
        closeEngineLog();
    }

    std::string out() const { return dir_ / "out"; }
    std::string target() const { return out() + "/" + kName; }

    // The download of kPath into out(), in segments, on two connections.
    DownloadInput input() const {
        DownloadInput in;
        in.serverfullpath = server_.Url(kPath);
        in.targetDirectory = out();
        in.preference.segmentSize = kSegment;
        in.preference.connectionCount = 2;
        in.adaptiveThreadActivation = 0;
        return in;
    }

    // Waits until the run has come to an end (or a pause).
    static bool ended(FileDownloadManager& m) {
        return waitFor(
            [&] {
                const uint32_t s = m.state();
                return s == DLE_COMPLETE || s == DLE_FAILED || s == DLE_RENAME_FAILED || s == DLE_PAUSED;
            },
            120);
    }

    // A run that tells the intercept of every segment it writes.
    FileDownloadManager& make(IDleIntercept& written) {
        manager_ = std::make_unique<FileDownloadManager>(
            std::make_shared<HttpCommunicatorFactory>(testing::fastTimings()));
        manager_->globalData().setSleeper([](std::chrono::milliseconds) {});
        manager_->addIntercept(NOTIFY_SEGMENT_WRITTEN, &written);
        return *manager_;
    }

    // Runs the download to its end; the state it ended in, its error in error.
    uint32_t runToEnd(FileDownloadManager& m, const DownloadInput& in, DownloadErrorInfo& error) {
        EXPECT_EQ(m.init(in), 0);
        EXPECT_EQ(m.start(), 0);
        EXPECT_TRUE(ended(m));
        m.getErrorInfo(error);
        const uint32_t state = m.state();
        m.stop();
        manager_.reset();
        return state;
    }

    lumaris::testing::ProfileScope profile_{lumaris::testing::HttpProfileKeys()};
    lumaris::testing::TempDir dir_;
    FixtureServer server_;
    std::unique_ptr<FileDownloadManager> manager_;
};

// What the run had on disk just before it gave the file its final name.
struct Naming {
    std::mutex lock;
    std::vector<std::string> targets;
    std::vector<std::string> contents;
};

TEST_F(FinalName, AFileThatFailsACheckNeverGetsItsName) {
    const std::string plain = testing::patternBytes(3 * kSegment + 321);
    std::string wrongLast = plain;
    wrongLast.back() ^= 0x5a;
    enum class Head { NoLength, Length, Ranges };
    struct Case {
        const char* name;
        Head head;                // the size request's answer
        bool askOneStream;        // the caller asks for one stream (no size request)
        uint64_t expected;        // the caller's expected size (0: none)
        std::string sent;         // the file the GET answer carries
        bool gzip;                // the answer is that file in gzip
        bool checkSegments;       // the segments are checked against plain
        uint64_t code;            // 0: complete
        bool chunked = false;     // the GET answer has no length
        int32_t type = ERROR_DOWNLOAD_FILE_INVALID;
        uint32_t end = DLE_FAILED;  // how a run that fails ends
        bool callerRefuses = false;  // the caller's check before naming refuses the file
    };
    const uint64_t n = plain.size();
    const Case cases[] = {
        {"short body, expected size, no length announced", Head::NoLength, false, n, plain.substr(0, n - 1), false,
         false, kSegmentSizeMismatchCode},
        {"short body in gzip, expected size, no length announced", Head::NoLength, false, n, plain.substr(0, n - 1),
         true, false, kSegmentSizeMismatchCode},
        {"long body, expected size, no length announced", Head::NoLength, false, n, plain + "x", false, false,
         kFileTooLargeCode},
        // Stopped as it inflates past the size.
        {"long body in gzip, expected size, no length announced", Head::NoLength, false, n, plain + "x", true, false,
         kFileTooLargeCode, false, ERROR_DOWNLOAD_FILE_INVALID, DLE_FAILED},
        {"one stream in gzip, wrong last byte, segments checked", Head::NoLength, true, 0, wrongLast, true, true,
         kSegmentContentMismatchCode},
        {"one stream in gzip, the file, segments checked", Head::NoLength, true, 0, plain, true, true, 0},
        // One stream after the size request: an answer of another length is another file.
        {"no ranges: short body with its length", Head::Length, false, 0, plain.substr(0, n - 1), false, false, 0,
         false, ERROR_BITS_SWAPPED_ON_SERVER},
        {"no ranges: long body with its length", Head::Length, false, 0, plain + "x", false, false, 0, false,
         ERROR_BITS_SWAPPED_ON_SERVER},
        // Without its length it is held to the announced one as it comes: cut short, or too long.
        {"no ranges: short body without a length", Head::Length, false, 0, plain.substr(0, n - 1), false, false, 0,
         true, ERROR_SERVER_UNRESPONSIVE, DLE_PAUSED},
        {"no ranges: long body without a length", Head::Length, false, 0, plain + "x", false, false, 0, true,
         ERROR_HTTP_FAILURE, DLE_PAUSED},
        {"no ranges: gzip inflating short of the announced length", Head::Length, false, 0, plain.substr(0, n - 1),
         true, false, kSegmentSizeMismatchCode},
        {"no ranges: gzip inflating past the announced length", Head::Length, false, 0, plain + "x", true, false,
         kFileTooLargeCode, false, ERROR_DOWNLOAD_FILE_INVALID, DLE_FAILED},
        {"no ranges: the file, expected size", Head::Length, false, n, plain, false, false, 0},
        {"ranges: the file, expected size", Head::Ranges, false, n, plain, false, false, 0},
        {"no length announced: the file in gzip, expected size", Head::NoLength, false, n, plain, true, false, 0},
        {"ranges: the file, the caller's check refuses it", Head::Ranges, false, n, plain, false, false,
         kRefusedBeforeNamingCode, false, ERROR_DOWNLOAD_FILE_INVALID, DLE_FAILED, true},
        {"one stream in gzip: the file, the caller's check refuses it", Head::NoLength, true, 0, plain, true, true,
         kRefusedBeforeNamingCode, false, ERROR_DOWNLOAD_FILE_INVALID, DLE_FAILED, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(out());
        std::filesystem::create_directories(out());
        server_.Route(kPath, [&c, &plain](const LoggedRequest& r) {
            FileOptions options;
            options.etag = "\"e1\"";
            options.honourRanges = c.head == Head::Ranges;
            options.advertiseRanges = c.head == Head::Ranges;
            if (r.method == "HEAD") {
                Answer a = lumaris::testing::FileAnswer(plain, r, options);
                if (c.head == Head::NoLength) {
                    a.chunked = true;
                    a.body.clear();
                }
                return a;
            }
            if (c.head == Head::Ranges) return lumaris::testing::FileAnswer(plain, r, options);
            if (c.gzip)
                return Answer::Status(200, lumaris::testing::GzipOf(c.sent)).With("Content-Encoding", "gzip");
            Answer a = Answer::Status(200, c.sent);
            a.chunked = c.chunked;
            return a;
        });
        RecordingIntercept checks([&plain](uint32_t, void* data, uint32_t size) -> int32_t {
            const auto* segment = static_cast<const SegmentRecord*>(data);
            const uint64_t offset = segment->index * kSegment;
            if (offset > plain.size() || size != std::min<uint64_t>(kSegment, plain.size() - offset))
                return kInterceptSizeMismatch;
            return std::memcmp(segment->buffer, plain.data() + offset, size) == 0 ? 0 : -5;
        });
        Naming naming;
        Naming checked;  // what the caller's check saw
        NameWatch watch(out());
        ASSERT_TRUE(watch.Complete());

        manager_ = std::make_unique<FileDownloadManager>(
            std::make_shared<HttpCommunicatorFactory>(testing::fastTimings()));
        FileDownloadManager& m = *manager_;
        m.globalData().setSleeper([](std::chrono::milliseconds) {});
        m.globalData().setNameHook([&naming](const std::string& source, const std::string& to) {
            std::lock_guard<std::mutex> guard(naming.lock);
            naming.targets.push_back(to);
            naming.contents.push_back(readWholeFile(source));
        });
        if (c.checkSegments) m.addIntercept(NOTIFY_SEGMENT_DOWNLOADED, &checks);
        DownloadInput in = input();
        in.preference.isSingleStreamFileDownload = c.askOneStream ? 1 : 0;
        in.preference.expectedFileSize = c.expected;
        in.preference.checkBeforeNaming = [&c, &checked](const std::string& file, const std::string& name) {
            std::lock_guard<std::mutex> guard(checked.lock);
            checked.targets.push_back(name);
            checked.contents.push_back(readWholeFile(file) + (file == name ? " under its final name" : ""));
            return !c.callerRefuses;
        };
        ASSERT_EQ(m.init(in), 0);
        ASSERT_EQ(m.start(), 0);
        ASSERT_TRUE(ended(m));
        const uint32_t state = m.state();
        m.stop();

        const std::vector<NameWatch::Event> named = watch.About(kName);
        ASSERT_TRUE(watch.Complete());
        std::lock_guard<std::mutex> guard(naming.lock);
        std::lock_guard<std::mutex> checkedGuard(checked.lock);
        const bool completes = c.code == 0 && c.type == ERROR_DOWNLOAD_FILE_INVALID;
        // The caller's check runs last, once, on the complete file under its temporary name; a file
        // that failed an earlier check never reaches it.
        if (completes || c.callerRefuses) {
            ASSERT_EQ(checked.targets.size(), 1u);
            EXPECT_EQ(checked.targets[0], target());
            EXPECT_TRUE(checked.contents[0] == plain);
        } else {
            EXPECT_TRUE(checked.targets.empty());
        }
        if (completes) {
            ASSERT_EQ(state, static_cast<uint32_t>(DLE_COMPLETE));
            EXPECT_TRUE(readWholeFile(target()) == plain);
            // Named once, of a file that was complete and right then, and never written
            // under that name.
            ASSERT_EQ(naming.targets.size(), 1u);
            EXPECT_EQ(naming.targets[0], target());
            EXPECT_TRUE(naming.contents[0] == plain);
            ASSERT_EQ(named.size(), 1u);
            // A rename, or a link of the very file written (which says nothing of its content).
            EXPECT_TRUE(named[0].mask == IN_MOVED_TO || named[0].mask == IN_CREATE) << named[0].mask;
        } else {
            DownloadErrorInfo error;
            m.getErrorInfo(error);
            EXPECT_EQ(state, c.end) << error.message;
            EXPECT_EQ(error.errorType, c.type);
            if (c.code != 0) {
                EXPECT_EQ(error.extendedErrorCode, c.code);
            }
            if (c.end != DLE_PAUSED) {
                EXPECT_EQ(error.isRetryable, 0);
            }
            EXPECT_TRUE(naming.targets.empty());
            EXPECT_TRUE(named.empty()) << "the final name appeared " << named.size() << " times";
            EXPECT_FALSE(std::filesystem::exists(target()));
            // The refused file goes as the run's own: nothing is left.
            if (c.callerRefuses) {
                EXPECT_TRUE(std::filesystem::is_empty(out()));
            }
        }
        manager_.reset();
    }
}

// Runs a step once, on the serializer's thread, when the last segment of the file has been written:
// before the run takes up the complete file.
class AfterLastSegment : public IDleIntercept {
public:
    AfterLastSegment(size_t segments, std::function<void()> step) : left_(segments), step_(std::move(step)) {}
    int32_t notify(uint32_t kind, void*, uint32_t) override {
        if (kind == NOTIFY_SEGMENT_WRITTEN && left_.fetch_sub(1) == 1) step_();
        return 0;
    }

private:
    std::atomic<size_t> left_;
    std::function<void()> step_;
};

struct TakenPartialCase {
    const char* name;
    bool otherFileAtTheName;  // another (empty) file takes the partial's name
};

// Two runs into one folder write one partial file; the one that finishes first names it. The other
// finds the name no longer holding the file it wrote: it says so, and never that the complete file
// has 0 bytes; the file is left as the first run named it.
TEST_F(FinalName, APartialTakenAwayIsNotReportedAsEmpty) {
    const std::string plain = testing::patternBytes(3 * kSegment + 100);
    FileOptions options;
    options.etag = "\"e1\"";
    server_.ServeFile(kPath, plain, options);
    const TakenPartialCase cases[] = {
        {"the partial named by another run", false},
        {"another file at the partial's name", true},
    };
    for (const TakenPartialCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(out());
        const std::string partial = target() + ".okmdownload";
        const std::string moved = c.otherFileAtTheName ? out() + "/moved.bin" : target();
        AfterLastSegment takeAway(4, [&] {
            std::filesystem::rename(partial, moved);
            if (c.otherFileAtTheName) std::ofstream(partial).close();
        });
        DownloadErrorInfo error;
        EXPECT_EQ(runToEnd(make(takeAway), input(), error), static_cast<uint32_t>(DLE_FAILED));
        EXPECT_EQ(error.errorType, ERROR_DOWNLOAD_FILE_INVALID);
        EXPECT_EQ(error.extendedErrorCode, kRefusedBeforeNamingCode);
        EXPECT_EQ(error.isRetryable, 0);
        EXPECT_NE(error.message.find("no longer the file this run wrote"), std::string::npos) << error.message;
        EXPECT_EQ(error.message.find("0 bytes"), std::string::npos) << error.message;
        // The complete file stays where the other process put it, and so does the other file.
        EXPECT_TRUE(readWholeFile(moved) == plain);
        EXPECT_EQ(std::filesystem::exists(partial), c.otherFileAtTheName);
        if (c.otherFileAtTheName) EXPECT_EQ(std::filesystem::file_size(partial), 0u);
    }
}

// Runs a step once, on the serializer's thread, when the written segments reach a length.
class AfterBytesWritten : public IDleIntercept {
public:
    AfterBytesWritten(uint64_t total, std::function<void()> step) : total_(total), step_(std::move(step)) {}
    int32_t notify(uint32_t kind, void* data, uint32_t) override {
        if (kind != NOTIFY_SEGMENT_WRITTEN || data == nullptr) return 0;
        const uint64_t size = static_cast<const SegmentRecord*>(data)->size;
        const uint64_t before = written_.fetch_add(size);
        if (before < total_ && before + size >= total_) step_();
        return 0;
    }

private:
    const uint64_t total_;
    std::atomic<uint64_t> written_{0};
    std::function<void()> step_;
};

struct ReplacedPartialCase {
    const char* name;
    bool oneStream;  // the caller asks for one stream
    bool gzip;       // the answer is the file in gzip
};

// Another process of the user puts a file of its own at the partial's name once every byte is
// written: the run neither names, cuts, extends nor deletes that file; it fails and says why.
TEST_F(FinalName, AFilePutAtThePartialsNameIsLeftAsItIs) {
    const std::string plain = testing::patternBytes(3 * kSegment + 100);
    const std::string theirs = testing::patternBytes(plain.size() + 4 * kSegment, 9);
    const ReplacedPartialCase cases[] = {
        {"in segments", false, false},
        {"one stream", true, false},
        {"one stream in gzip", true, true},
    };
    for (const ReplacedPartialCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(out());
        server_.Route(kPath, [&c, &plain](const LoggedRequest& r) {
            FileOptions options;
            options.etag = "\"e1\"";
            if (c.gzip && r.method == "GET")
                return Answer::Status(200, lumaris::testing::GzipOf(plain)).With("Content-Encoding", "gzip");
            return lumaris::testing::FileAnswer(plain, r, options);
        });
        const std::string partial = target() + ".okmdownload";
        const std::string moved = out() + "/moved.bin";
        const uint64_t written = c.gzip ? lumaris::testing::GzipOf(plain).size() : plain.size();
        AfterBytesWritten replace(written, [&] {
            std::filesystem::rename(partial, moved);
            testing::writeWholeFile(partial, theirs);
        });
        DownloadInput in = input();
        in.preference.isSingleStreamFileDownload = c.oneStream ? 1 : 0;
        DownloadErrorInfo error;
        EXPECT_EQ(runToEnd(make(replace), in, error), static_cast<uint32_t>(DLE_FAILED));
        ASSERT_TRUE(std::filesystem::exists(moved)) << "the last byte was never written";
        EXPECT_FALSE(std::filesystem::exists(target()));
        EXPECT_TRUE(readWholeFile(partial) == theirs) << "the other file was changed: it has "
                                                       << readWholeFile(partial).size() << " bytes";
        EXPECT_NE(error.message.find("no longer the file"), std::string::npos) << error.message;
    }
}

}  // namespace
}  // namespace gde
