#pragma once
// A test's sign-in logging world: a platform profile (console user alice), TZ=UTC, a settable wall
// clock for the log targets, and a library logger made afresh in the scope and dropped after it.
#include <fcntl.h>
#include <json/value.h>
#include <sys/fsuid.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/folders/Profile.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/platform/LogTargetDefault.h"
#include "signin/platform/tests/ZoneScope.h"
#include "testing/support/ProfileScope.h"

namespace signin_tests {

// 2024-05-01T12:03:22 UTC.
constexpr time_t kFixedSeconds = 1714565002;

class LogScope {
public:
    explicit LogScope(const Json::Value& extra = Json::Value(Json::objectValue))
        : zone_("UTC"), profile_(extra), now_(std::make_shared<struct timeval>()) {
        *now_ = {kFixedSeconds, 45000};
        orvex::zol::internal::ZolLibFactory::ResetInstance();
        auto now = now_;
        orvex::zol::internal::testhooks::SetLogClock([now] { return *now; });
    }
    ~LogScope() {
        orvex::zol::internal::ZolLibFactory::ResetInstance();
        orvex::zol::internal::testhooks::SetLogClock({});
    }
    LogScope(const LogScope&) = delete;
    LogScope& operator=(const LogScope&) = delete;

    lumaris::testing::ProfileScope& Profile() { return profile_; }
    std::string LogFolder() const { return profile_.Home() + "/Library/Logs/ZOL"; }
    std::string DefaultLog() const { return LogFolder() + "/ZOLClient_default.log"; }
    // The clock of targets made in this scope.
    void SetNow(time_t seconds, suseconds_t micros = 0) { *now_ = {seconds, micros}; }
    orvex::zol::internal::LogClock Clock() const {
        auto now = now_;
        return [now] { return *now; };
    }

private:
    ZoneScope zone_;
    lumaris::testing::ProfileScope profile_;
    std::shared_ptr<struct timeval> now_;
};

// Gives a file the test made to the profile's console user (when the test runs as someone else): the
// library reads only the user's own control and log files.
inline bool GiveToConsoleUser(const std::string& path) {
    const auto profile = lumaris::platform::Profile::Current();
    const auto& user = profile->GetConsoleUser();
    return !user || user->uid == ::geteuid() || ::lchown(path.c_str(), user->uid, user->gid) == 0;
}

// Writes a file in place as the profile's console user writes it. Run by root, the file is made with
// the user's file-system ids, so that it is theirs from the start and no change of owner reaches a
// watcher; where the user may not make it (a folder of root's), root writes it under another name,
// gives it to the user and moves it into place whole.
inline bool WriteUsersFile(const std::string& path, const std::string& text) {
    const auto profile = lumaris::platform::Profile::Current();
    const auto& user = profile->GetConsoleUser();
    const bool asUser = user && ::geteuid() == 0 && user->uid != 0;
    const auto writeAll = [&](const std::string& name) {
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        return ::close(fd) == 0 && written;
    };
    if (asUser) {
        ::setfsgid(user->gid);
        ::setfsuid(user->uid);
        const bool written = writeAll(path);
        ::setfsuid(0);
        ::setfsgid(0);
        if (written) return true;
    }
    const std::string temp = path + ".by-root";
    return writeAll(temp) && GiveToConsoleUser(temp) && ::rename(temp.c_str(), path.c_str()) == 0;
}

inline std::vector<std::string> LinesOf(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The lines of the file that contain the text.
inline std::vector<std::string> LinesWith(const std::string& path, const std::string& text) {
    std::vector<std::string> found;
    for (auto& line : LinesOf(path))
        if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
}

}  // namespace signin_tests
