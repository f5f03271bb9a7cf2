// The extraction while downloading driven by a real download: the engine's flat interface fetches a
// ZIP tail first from a throttled local HTTPS server and announces each written segment.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "download/GdeLib.h"
#include "download/pdm/FileExtractManager.h"
#include "download/pdm/tests/ExtractTestSupport.h"
#include "download/unzip/UnzipHandler.h"
#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"
#include "testing/zip/ZipWriter.h"

namespace orvex::PackageDownloadManager {
namespace {

using lumaris::testing::FileEntry;
using lumaris::testing::FolderEntry;
using lumaris::testing::LinkEntry;
using lumaris::testing::LoggedRequest;
using lumaris::testing::ZipEntrySpec;
using namespace std::chrono_literals;
using namespace testing;

// Runs the engine's downloader and a FileExtractManager side by side on one generated package and
// compares what lands on disk with a plain extraction of the same bytes. A test calls serve,
// startExtraction and startDownload in that order, so the manager is reachable before the first
// segment is written. Notifications pass through Intercept, which hands segment indexes to the
// manager under a lock, while the server's handler holds the middle of the package back at a gate.
// The cancel test keeps the gate shut even after the first file is extracted and releases it later
// itself.
constexpr const char* kPath = "/packages/pkg.zip";
constexpr const char* kFileName = "pkg.zip";
constexpr uint64_t kFirstSize = 10 * 1024;

// Checks the condition every 5 ms and once more after the deadline, so a change during the last
// sleep still counts.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// About 20 MiB: a small first file, then stored files that do not compress, folders, a link and
// two deflated texts.
const std::string& Package() {
    // Built once per process, so the server, the layout and the reference extraction use identical
    // bytes. The 60 stored files alone hold 60 * 330000 + 1111 * 1770 = 21766470 bytes, above the
    // 20971520 that one test requires.
    static const std::string zip = [] {
        std::vector<ZipEntrySpec> entries{FileEntry("first.txt", Text(kFirstSize, 1)), FolderEntry("lib/"),
                                          FolderEntry("lib/res/", 040750)};
        for (int i = 0; i < 60; ++i) {
            ZipEntrySpec entry =
                FileEntry((i % 2 ? "lib/res/r" : "lib/m") + std::to_string(i) + ".bin",
                          RandomBytes(330000 + 1111 * i, 100 + i), i % 5 ? 0100644 : 0100755);
            // Method 0 is "stored" in the ZIP format, so each of these files takes up its full
            // size in the archive.
            entry.method = 0;
            entries.push_back(entry);
            if (i == 30) entries.push_back(FileEntry("lib/notes.txt", Text(300000, 2)));
        }
        entries.push_back(FileEntry("lib/last.txt", Text(50000, 3)));
        entries.push_back(LinkEntry("lib/current", "res"));
        lumaris::testing::TempDir dir;
        return BuildZip(dir.Path(), entries);
    }();
    return zip;
}

// Engine notifications: written segments go to the manager, the end of the download is noted.
class Intercept : public gde::IDleIntercept {
public:
    int32_t notify(uint32_t kind, void* data, uint32_t size) override {
        if (kind == gde::NOTIFY_SEGMENT_WRITTEN && size == sizeof(gde::SegmentRecord)) {
            // Held across onSegmentWritten as well, so detach cannot return while the manager is
            // still handling a segment.
            std::lock_guard<std::mutex> guard(lock);
            if (manager != nullptr)
                manager->onSegmentWritten(static_cast<const gde::SegmentRecord*>(data)->index);
        } else if (kind == gde::NOTIFY_FILE_COMPLETE) {
            // Runs before complete is set: a test that sees complete as true also sees what the
            // callback recorded.
            if (onComplete) onComplete();
            complete = true;
        } else if (kind == gde::NOTIFY_PROGRESS && size == sizeof(gde::ProgressPayload)) {
            status = static_cast<const gde::ProgressPayload*>(data)->status;
        }
        return 0;
    }
    // Once this returns no notification reaches the manager, which may then be destroyed. A second
    // call changes nothing.
    void detach() {
        std::lock_guard<std::mutex> guard(lock);
        manager = nullptr;
    }

    std::mutex lock;
    FileExtractManager* manager = nullptr;
    // Read without the lock, so it has to be set before the download starts.
    std::function<void()> onComplete;
    std::atomic<bool> complete{false};
    std::atomic<uint32_t> status{0};
};

class OverlappedDownload : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(gde::initGdeLib(&lib_), 0);
        ASSERT_EQ(gde::createFileDownloader(lib_, &handle_), 0);
        for (uint32_t kind : {gde::NOTIFY_SEGMENT_WRITTEN, gde::NOTIFY_FILE_COMPLETE, gde::NOTIFY_PROGRESS})
            ASSERT_EQ(gde::addFileDownloadIntercept(handle_, kind, &intercept_), 0);
    }

    void TearDown() override {
        // A handler may be waiting at the gate, so it is opened before anything is shut down. The
        // intercept is detached before the manager is destroyed, because notify uses a plain
        // pointer to it.
        releaseGate();
        if (handle_ != nullptr) gde::closeFileDownloader(&handle_);
        intercept_.detach();
        manager_.reset();
        server_.Stop();
        if (lib_ != nullptr) gde::closeGdeLib(&lib_);
    }

    // Serves the package slowly; the bytes of segments between the first and the tail group wait
    // until the first file has been extracted (or the gate is released), so the download cannot end
    // before extraction has begun unless extraction waits for the end. A request that starts before
    // them and goes on into them is cut off where they begin (its connection closes there).
    void serve(uint64_t segmentSize, bool gateUntilReleased = false) {
        const std::string& zip = Package();
        const uint64_t fullSegments = zip.size() / segmentSize;
        // With 20 full segments this holds 1 to 14; segment 0 and those from 15 on are served at
        // once. Adding 5 on the left, rather than subtracting it on the right, keeps the unsigned
        // arithmetic from wrapping for a small package.
        const auto held = [fullSegments](uint64_t segment) { return segment >= 1 && segment + 5 < fullSegments; };
        server_.Route(kPath, [this, segmentSize, gateUntilReleased, held](const LoggedRequest& request) {
            unsigned long long first = 0;
            unsigned long long last = 0;
            std::optional<size_t> cut;
            // Only a range with both ends given is gated or cut; for other requests both numbers
            // are not parsed and the answer stays uncut.
            if (!request.range.empty() &&
                std::sscanf(request.range.c_str(), "bytes=%llu-%llu", &first, &last) == 2) {
                if (held(first / segmentSize)) {
                    holdAtGate(gateUntilReleased);
                } else {
                    for (uint64_t segment = first / segmentSize + 1; segment <= last / segmentSize; ++segment) {
                        if (!held(segment)) continue;
                        // Bytes to send before the first held segment. With 1 MiB segments, a
                        // request for bytes 0 to 3145727 meets held segment 1 and is cut after 1 *
                        // 1048576 - 0 = 1048576 bytes.
                        cut = static_cast<size_t>(segment * segmentSize - first);
                        break;
                    }
                }
            }
            lumaris::testing::FileOptions options;
            options.etag = "\"pkg-1\"";
            lumaris::testing::Answer answer = lumaris::testing::FileAnswer(Package(), request, options);
            answer.chunkSize = 64 * 1024;
            // One connection gets at most 64 KiB per 4 ms, so 20 MiB take 320 chunks and about 1.3
            // seconds of delay.
            answer.chunkDelay = 4ms;
            answer.sendBytes = cut;
            return answer;
        });
    }

    void holdAtGate(bool untilReleased) {
        std::unique_lock<std::mutex> guard(gateLock_);
        if (gateTimedOut_) return;  // once is enough to fail the test
        // The predicate is also evaluated on entry and when the 8 seconds end, so a first file
        // already on disk lets the request through. With untilReleased set, that file does not
        // count.
        const bool opened = gateChanged_.wait_for(
            guard, 8s, [&] { return released_ || (!untilReleased && firstExtracted()); });
        if (!opened) gateTimedOut_ = true;
    }

    void releaseGate() {
        {
            // Set under the lock, so a waiter cannot check the flag, miss the notification and
            // then go to sleep.
            std::lock_guard<std::mutex> guard(gateLock_);
            released_ = true;
        }
        gateChanged_.notify_all();
    }

    bool firstExtracted() const {
        std::error_code error;
        // On an error such as a missing file, file_size returns the largest value of its type,
        // which never equals kFirstSize. A partly written file does not match either.
        return std::filesystem::file_size(destination() + "/first.txt", error) == kFirstSize;
    }

    std::string work() const { return dir_ / "work"; }
    std::string destination() const { return dir_ / "out"; }

    void startExtraction(uint64_t segmentSize) {
        std::filesystem::create_directories(work());
        manager_ = std::make_unique<FileExtractManager>(nullptr);
        ExtractLayout layout;
        layout.assetSize = Package().size();
        layout.segmentSize = segmentSize;
        layout.extractionFolder = destination();
        manager_->setup(server_.Url(kPath), work(), kFileName, layout);
        {
            // The manager is set up before the intercept can see it. Both sides must be given the
            // same segment size, since a notification carries only a segment's index to the
            // manager.
            std::lock_guard<std::mutex> guard(intercept_.lock);
            intercept_.manager = manager_.get();
        }
        ASSERT_TRUE(manager_->start());
    }

    void startDownload(uint64_t segmentSize) {
        gde::DownloadInput input;
        input.serverfullpath = server_.Url(kPath);
        input.targetDirectory = work();
        input.targetFileName = kFileName;
        // A ZIP archive keeps its central directory at the end, so the extraction can learn where
        // the entries lie only once the tail has arrived.
        input.preference.tailSegmentsFirst = 1;
        input.preference.segmentSize = segmentSize;
        input.preference.connectionCount = 3;
        input.adaptiveThreadActivation = 0;
        ASSERT_EQ(gde::initFileDownload(handle_, input), 0);
        ASSERT_EQ(gde::startFileDownload(handle_), 0);
    }

    bool downloadEnded() {
        return WaitUntil(
            [&] {
                const uint32_t s = intercept_.status.load();
                // Failures end the wait too, so a true result means ended, not succeeded; the
                // tests check complete separately.
                return intercept_.complete.load() || s == gde::kStatusFailed || s == gde::kStatusRenameFailed;
            },
            180s);
    }

    bool extractionEnded() {
        return WaitUntil(
            [&] {
                const FileExtractState s = manager_->getState();
                // Likewise true for a failed or cancelled extraction, so the caller still has to
                // look at the state.
                return s == kExtractCompleted || s == kExtractFailed || s == kExtractCancelled;
            },
            120s);
    }

    std::map<std::string, std::string> plainExtraction() {
        const std::string zipPath = dir_ / "plain.zip";
        lumaris::testing::WriteFile(zipPath, Package());
        UnzipHandler handler;
        EXPECT_TRUE(handler.extractAll(zipPath, dir_ / "plain", false, -1));
        return Snapshot(dir_ / "plain");
    }

    lumaris::testing::ProfileScope profile_{lumaris::testing::HttpProfileKeys()};
    lumaris::testing::TempDir dir_;
    lumaris::testing::FixtureServer server_;
    gde::GdeLibRef lib_ = nullptr;
    gde::FileDownloaderRef handle_ = nullptr;
    Intercept intercept_;
    std::unique_ptr<FileExtractManager> manager_;

    std::mutex gateLock_;
    std::condition_variable gateChanged_;
    bool released_ = false;
    std::atomic<bool> gateTimedOut_{false};
};

class DownloadSegmentSizes : public OverlappedDownload, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(DownloadSegmentSizes, FilesAppearBeforeTheDownloadEnds) {
    const uint64_t segmentSize = GetParam();
    ASSERT_GT(Package().size(), 20u << 20);
    std::atomic<size_t> filesAtEnd{0};
    // Counts the files inside the completion notification, before the waiting test can go on, so
    // files extracted afterwards are not included.
    intercept_.onComplete = [&] { filesAtEnd = RegularFiles(destination()).size(); };
    serve(segmentSize);
    startExtraction(segmentSize);
    startDownload(segmentSize);

    ASSERT_TRUE(downloadEnded());
    ASSERT_TRUE(intercept_.complete.load());
    EXPECT_FALSE(gateTimedOut_.load()) << "no file was extracted while the download ran";
    EXPECT_GT(filesAtEnd.load(), 0u);
    ASSERT_TRUE(extractionEnded());
    EXPECT_EQ(manager_->getState(), kExtractCompleted);
    // The package keeps its temporary name and is complete.
    EXPECT_TRUE(lumaris::testing::ReadFile(work() + "/pkg.zip.okmdownload") == Package());
    EXPECT_EQ(Snapshot(destination()), plainExtraction());
}

INSTANTIATE_TEST_SUITE_P(FileExtractManager, DownloadSegmentSizes,
                         ::testing::Values(0x200000u, 0x100000u, 0x80000u),
                         [](const auto& info) { return std::to_string(info.param / 1024) + "KiB"; });

TEST_F(OverlappedDownload, CancelInTheMiddleStopsPromptly) {
    const uint64_t segmentSize = 0x100000;
    // The gate ignores the extracted first file here, so the middle of the package is still
    // missing when the cancel comes.
    serve(segmentSize, true);
    startExtraction(segmentSize);
    startDownload(segmentSize);
    ASSERT_TRUE(WaitUntil([&] { return firstExtracted(); }, 60s));

    manager_->cancel();
    EXPECT_EQ(manager_->getState(), kExtractCancelled);
    // Must come before the manager is destroyed: the download is still running and goes on
    // announcing segments.
    intercept_.detach();
    const auto start = std::chrono::steady_clock::now();
    // cancel does not wait: helpers inside an entry stop at their next check and remove what they
    // wrote of it. The destructor waits for them; from then on nothing changes on disk.
    manager_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    const auto before = Snapshot(destination());
    // What the cancel left is whole: no entry cut short.
    const auto plain = plainExtraction();
    // Compares an item only from " size " on; whatever the snapshot says before that may differ
    // after a cancel.
    const auto bytesOf = [](const std::string& item) { return item.substr(item.find(" size ")); };
    for (const auto& [name, item] : before) {
        if (item.rfind("file ", 0) != 0) continue;
        auto it = plain.find(name);
        ASSERT_NE(it, plain.end()) << name;
        EXPECT_EQ(bytesOf(item), bytesOf(it->second)) << name;
    }

    releaseGate();
    ASSERT_TRUE(downloadEnded());
    EXPECT_TRUE(intercept_.complete.load());
    // The rest of the download arrived with no manager attached, so the folder must look exactly
    // as it did after the cancel.
    EXPECT_EQ(Snapshot(destination()), before);
    // Nothing whose bytes were held back until after the cancel was extracted.
    const uint64_t fullSegments = Package().size() / segmentSize;
    size_t held = 0;
    // Skips entries that end inside segment 0 or begin in the tail group. With 1 MiB segments, an
    // entry over bytes 900000 to 1230000 counts as held, since its last byte lies in segment 1.
    for (const EntryBytes& entry : ReadLayout(Package()).entries) {
        if (entry.folder || entry.link || (entry.end - 1) / segmentSize < 1 ||
            entry.begin / segmentSize + 5 >= fullSegments)
            continue;
        ++held;
        EXPECT_FALSE(std::filesystem::exists(destination() + "/" + entry.name)) << entry.name;
    }
    // Keeps the loop from passing merely because it skipped nearly every entry.
    EXPECT_GT(held, 10u);
}

}  // namespace
}  // namespace orvex::PackageDownloadManager
