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

#include "signin/http/FileWatchObserver.h"
#include "signin/http/ZolSSOHandler.h"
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

    signin_tests::LogScope scope_;
    Recorder rec_;
    std::shared_ptr<ZolSSOHandler> handler_;
    int starts_ = 0;
};

inline void WriteInPlace(const std::string& path, const std::string& text) {
    ASSERT_TRUE(signin_tests::WriteUsersFile(path, text)) << path;
}

// As the helper bridge writes: a temporary file beside it, renamed into place.
inline void WriteByRename(const std::string& path, const std::string& text) {
    std::string temp = path + ".tmp";
    WriteInPlace(temp, text);
    ASSERT_EQ(::rename(temp.c_str(), path.c_str()), 0);
}

}  // namespace sso_tests
