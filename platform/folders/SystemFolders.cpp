#include "platform/folders/SystemFolders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "platform/folders/Profile.h"

namespace lumaris::platform {

std::optional<std::string> ConsoleUserHome() {
    auto profile = Profile::Current();
    const auto& user = profile->GetConsoleUser();
    if (!user || user->home.empty()) return std::nullopt;
    return user->home;
}

namespace {

std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Root's view of a home: another user's when it is the console user's home (that user not being
// root) or a folder another user owns.
bool IsAnotherUsersHome(const std::string& home, const std::optional<ConsoleUser>& console) {
    if (console && console->uid != 0 && !console->home.empty() &&
        WithoutTrailingSlashes(home) == WithoutTrailingSlashes(console->home))
        return true;
    struct stat st {};
    return ::stat(home.c_str(), &st) == 0 && st.st_uid != 0;
}

std::atomic<bool> gRefusalNoticed{false};

// One line on standard error, once per process.
void NoticeOnce(const std::string& line) {
    if (gRefusalNoticed.exchange(true)) return;
    std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

std::optional<std::string> ProcessUserHome() {
    auto profile = Profile::Current();
    const uid_t uid = geteuid();
    const auto& console = profile->GetConsoleUser();
    const Json::Value& configured = profile->Raw()["processHome"];
    std::optional<std::string> home;
    if (configured.isString() && !configured.asString().empty()) {
        home = configured.asString();
    } else if (console && console->uid == uid) {
        if (console->home.empty() || console->home.front() != '/') return std::nullopt;
        home = console->home;
    }
    if (home && (uid != 0 || !IsAnotherUsersHome(*home, console))) return home;

    struct passwd pw {};
    struct passwd* result = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr || pw.pw_dir == nullptr ||
        pw.pw_dir[0] != '/') {
        if (home)
            NoticeOnce("The process runs as root and does not take " + *home +
                       " as its home: that is another user's home, and root has no home of its own.");
        return std::nullopt;
    }
    std::string own = profile->SystemPath(pw.pw_dir);
    if (uid == 0 && IsAnotherUsersHome(own, console)) {
        NoticeOnce("The process runs as root and does not take " + own +
                   " as its home: that is another user's home.");
        return std::nullopt;
    }
    if (home)
        NoticeOnce("The process runs as root and does not take " + *home +
                   " as its home: that is another user's home. Root's own home " + own + " is used instead.");
    return own;
}

namespace testhooks {
void ResetFolderNotices() {
    gRefusalNoticed = false;
}
}  // namespace testhooks

std::optional<std::string> SystemFolderPath(FolderDomain domain, FolderKind kind) {
    auto profile = Profile::Current();
    if (domain == FolderDomain::Local) {
        switch (kind) {
            case FolderKind::Applications:
                return profile->SystemPath("/Applications");
            case FolderKind::ApplicationSupport:
                return profile->SystemPath("/Library/Application Support");
            case FolderKind::Library:
                return profile->SystemPath("/Library");
            case FolderKind::Users:
                return profile->SystemPath("/Users");
            default:
                return std::nullopt;
        }
    }
    auto home = ConsoleUserHome();
    if (!home) return std::nullopt;
    switch (kind) {
        case FolderKind::Applications:
            return *home + "/Applications";
        case FolderKind::ApplicationSupport:
            return *home + "/Library/Application Support";
        case FolderKind::Library:
            return *home + "/Library";
        case FolderKind::Documents:
            return *home + "/Documents";
        case FolderKind::Desktop:
            return *home + "/Desktop";
        case FolderKind::Downloads:
            return *home + "/Downloads";
        default:
            return std::nullopt;
    }
}

}  // namespace lumaris::platform
