#pragma once
// A watching world for the single-sign-on handler tests: a profile with its own home, fresh library
// logging, the handler's observers and a recorder of its callbacks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <filesystem>
#include <string>
#include <vector>

#include "signin/base/ZolFileWatcher.h"
#include "signin/http/FileWatchObserver.h"
#include "signin/http/ZolSSOHandler.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/tests/LogScope.h"
#include "testing/support/TempDir.h"
#include "testing/support/Wait.h"

namespace sso_tests {

using namespace std::chrono_literals;
using orvex::zol::internal::ZolSSOHandler;
namespace hooks = orvex::zol::internal::testhooks;

// Hang guard only: nothing in these tests takes this long unless it is broken.
constexpr auto kHang = 60s;
// A Stop under a short bound of its own returns within this, whatever it was left waiting for.
constexpr auto kStopReturns = lumaris::testing::kPromptBound;
// Long enough that a debounced call never comes due by itself during a test.
constexpr auto kNeverDue = std::chrono::hours(1);

struct Change {
    int32_t status;
    std::string content;
    bool acted;
};

class Recorder {
public:
    ZolSSOHandler::AuthCheckCallback Auth() {
        return [this](orvex::zolcontroller::AuthCheckTrigger trigger) {
            std::lock_guard<std::mutex> lock(mutex_);
            triggers_.push_back(static_cast<int>(trigger));
            changed_.notify_all();
        };
    }
    ZolSSOHandler::StatusCallback Status() {
        return [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            ++statusCalls_;
            changed_.notify_all();
        };
    }
    void OnChange(int32_t status, const std::string& content, bool acted) {
        std::lock_guard<std::mutex> lock(mutex_);
        changes_.push_back({status, content, acted});
        changed_.notify_all();
    }
    void OnWatching() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++watchStarts_;
        changed_.notify_all();
    }

    int WatchStarts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return watchStarts_;
    }
    // Waits until the n-th watch has started.
    bool WaitWatching(int n = 1) { return WaitFor([&] { return watchStarts_ >= n; }); }
    // Waits until a change with that content has been looked at (from the count-th on).
    bool WaitChange(const std::string& content, size_t from = 0) {
        return WaitFor([&] {
            for (size_t i = from; i < changes_.size(); ++i)
                if (changes_[i].content == content) return true;
            return false;
        });
    }
    bool WaitTriggers(size_t n) { return WaitFor([&] { return triggers_.size() >= n; }); }
    // Waits until n changes have been acted on (a trigger may be delivered before the watcher thread
    // has noted the change that made it).
    bool WaitActed(size_t n) {
        return WaitFor([&] {
            size_t acted = 0;
            for (const auto& change : changes_) acted += change.acted ? 1 : 0;
            return acted >= n;
        });
    }

    std::vector<int> Triggers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return triggers_;
    }
    int StatusCalls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return statusCalls_;
    }
    std::vector<Change> Changes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return changes_;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        triggers_.clear();
        changes_.clear();
        statusCalls_ = 0;
    }

private:
    template <typename Pred>
    bool WaitFor(Pred pred) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kHang, pred);
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> triggers_;
    int statusCalls_ = 0;
    std::vector<Change> changes_;
    int watchStarts_ = 0;
};

// How the flag comes while a folder from the home down has another mode for a moment.
enum class FlagComes {
    OnceReadable,      // written by the person once the folder has its mode back
    WrittenMeanwhile,  // root writes it in place, the person's file, while the folder may not be read
    MovedInMeanwhile,  // written whole in the home first, moved in while the folder may not be read
};

struct ModeRow {
    const char* id;
    const char* below;  // the folder below the home given the mode for a moment
    mode_t mode;
    FlagComes flag;
};

inline void PrintTo(const ModeRow& row, std::ostream* os) {
    *os << row.below << " mode " << std::oct << row.mode << std::dec;
}

inline std::string ModeRowName(const ::testing::TestParamInfo<ModeRow>& info) {
    return info.param.id;
}

class SsoTest : public ::testing::Test {
protected:
    void SetUp() override {
        hooks::SetDebouncePeriod(kNeverDue);
        hooks::ResetDebounce();
        hooks::SetChangeObserver(
            [this](int32_t status, const std::string& content, bool acted) { rec_.OnChange(status, content, acted); });
        orvex::zol::internal::fswatch::SetWatchStartedObserver([this](const std::string&) { rec_.OnWatching(); });
    }
    void TearDown() override {
        if (handler_) handler_->Stop();
        EXPECT_TRUE(hooks::WaitUntilIdle(kHang));
        hooks::SetChangeObserver({});
        orvex::zol::internal::fswatch::SetWatchStartedObserver({});
        hooks::SetDebouncePeriod(std::chrono::milliseconds(5000));
        hooks::ResetDebounce();
    }

    // A new handler in use, watching.
    void Start() {
        handler_ = ZolSSOHandler::Initialize(rec_.Auth(), rec_.Status());
        ASSERT_FALSE(handler_->FlagFilePath().empty());
        ++starts_;
        handler_->StartWatching();
        ASSERT_TRUE(rec_.WaitWatching(starts_));
    }
    // The files' folder made ahead of the handler (0700), the person's as the folders above it.
    void MakeFolder() {
        scope_.Profile().MakeHomeDirs(Folder());
        ASSERT_EQ(::chmod(Folder().c_str(), 0700), 0);
    }
    std::string Folder() { return scope_.Profile().Home() + "/Library/Application Support/Orvex"; }

    // The watch goes on while a folder from the home down has the row's mode for a moment: the log
    // says that the files' folder cannot be read now (not that it is gone or cannot be watched), no
    // flag is acted on meanwhile, and once the folder has its mode back the flag is acted on, once.
    // A mode that still lets the person pass through is no obstacle: the flag is acted on at once.
    void FlagActedOnOnceTheFolderMayBeRead(const ModeRow& row);

    signin_tests::LogScope scope_;
    Recorder rec_;
    std::shared_ptr<ZolSSOHandler> handler_;
    int starts_ = 0;
};

inline void WriteInPlace(const std::string& path, const std::string& text) {
    ASSERT_TRUE(signin_tests::WriteUsersFile(path, text)) << path;
}

// Root writes the file in place and gives it to the person (uid and gid 1000) before closing it.
inline void WriteAsRootForThePerson(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool given = ::fchown(fd, 1000, 1000) == 0;
    ::close(fd);
    ASSERT_TRUE(written) << path;
    ASSERT_TRUE(given) << path;
}

inline void SsoTest::FlagActedOnOnceTheFolderMayBeRead(const ModeRow& row) {
    namespace zi = orvex::zol::internal;
    constexpr auto kEventBound = std::chrono::seconds(15);
    const std::string changed = scope_.Profile().Home() + row.below;
    MakeFolder();
    Start();
    // The log is read through a descriptor held from before the mode change.
    zi::WithLibraryLogger("Test", [](zi::Logger& log) { log.LogError("", "%s", "before the mode change"); });
    const int logFd = ::open(scope_.DefaultLog().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(logFd, 0) << scope_.DefaultLog();
    struct Closed {
        int fd;
        ~Closed() { ::close(fd); }
    } closed{logFd};
    const std::string log = "/proc/self/fd/" + std::to_string(logFd);
    const std::string about = "StartWatching: " + Folder() + " ";
    auto linesWith = [&](const std::string& text) { return signin_tests::LinesWith(log, about + text); };
    struct stat st {};
    ASSERT_EQ(::stat(changed.c_str(), &st), 0);
    struct Restored {
        std::string path;
        mode_t mode;
        ~Restored() { ::chmod(path.c_str(), mode); }
    } restored{changed, st.st_mode & 07777};

    // A flag moved in is one event, so the refusal said is the flag's.
    const std::string written = scope_.Profile().Home() + "/flag.new";
    if (row.flag == FlagComes::MovedInMeanwhile) WriteInPlace(written, "SIGNIN");
    ASSERT_EQ(::chmod(changed.c_str(), row.mode), 0);
    if (row.flag == FlagComes::MovedInMeanwhile) {
        ASSERT_EQ(::rename(written.c_str(), handler_->FlagFilePath().c_str()), 0);
        // A folder the person may pass through but not read is passed: the files' folder below it is
        // still hers to read, so the flag moved in is acted on at once, once.
        lumaris::testing::WaitUntil([&] { return !rec_.Triggers().empty(); },
                                    std::string("the sign-in call of the flag (") + row.id + ")", kEventBound);
        ASSERT_TRUE(hooks::WaitUntilIdle(kHang));
        EXPECT_EQ(rec_.Triggers(), std::vector<int>{3});
        EXPECT_TRUE(linesWith("cannot be read now").empty()) << linesWith("cannot be read now")[0];
        EXPECT_TRUE(linesWith("cannot be watched").empty());
        return;
    }
    lumaris::testing::WaitUntil(
        [&] { return !linesWith("cannot be read now").empty() || !linesWith("cannot be watched").empty(); },
        "the log line that " + Folder() + " cannot be read now", kEventBound);
    ASSERT_TRUE(linesWith("cannot be watched").empty())
        << "the watch ended: " << linesWith("cannot be watched")[0];
    if (row.flag != FlagComes::MovedInMeanwhile) {
        const auto said = linesWith("cannot be read now");
        ASSERT_EQ(said.size(), 1u);
        EXPECT_NE(said[0].find("(" + changed + " may not be read)"), std::string::npos) << said[0];
    }
    if (row.flag == FlagComes::WrittenMeanwhile) WriteAsRootForThePerson(handler_->FlagFilePath(), "SIGNIN");
    EXPECT_TRUE(rec_.Triggers().empty());
    ASSERT_EQ(::chmod(changed.c_str(), restored.mode), 0);
    if (row.flag == FlagComes::OnceReadable) WriteInPlace(handler_->FlagFilePath(), "SIGNIN");

    lumaris::testing::WaitUntil([&] { return !rec_.Triggers().empty(); },
                                std::string("the sign-in call of the flag (") + row.id + ")", kEventBound);
    ASSERT_TRUE(hooks::WaitUntilIdle(kHang));
    EXPECT_EQ(rec_.Triggers(), std::vector<int>{3});
    EXPECT_EQ(linesWith("can be read again").size(), 1u);
    EXPECT_TRUE(linesWith("cannot be watched").empty());
    EXPECT_TRUE(linesWith("is no longer at its path").empty());
    for (auto& change : rec_.Changes())
        EXPECT_NE(change.status, zi::ZolFileWatcher::StartFailed);
}

// As the helper bridge writes: a temporary file beside it, renamed into place.
inline void WriteByRename(const std::string& path, const std::string& text) {
    std::string temp = path + ".tmp";
    WriteInPlace(temp, text);
    ASSERT_EQ(::rename(temp.c_str(), path.c_str()), 0);
}

}  // namespace sso_tests
