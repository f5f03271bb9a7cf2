#include "platform/folders/SystemFolders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/folders/Profile.h"
#include "platform/homefiles/OwnerWord.h"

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

// Why the folder at path is not root's own (empty when it is, or when nothing is there): it is
// looked at from "/" one folder at a time, never through a link and only as a place (O_PATH: nothing
// is opened for reading), and is root's own only when it and every folder on the way are root's and
// no one else may write those (a sticky one aside), so no other user can put anything at a name.
std::string NotRootsOwn(const std::string& path) {
    if (path.empty() || path.front() != '/') return "not an absolute path";
    int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return "the root folder cannot be opened";
    std::string why;
    for (size_t start = 1; why.empty();) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            why = "cannot be examined";
            break;
        }
        if (st.st_uid != 0) {
            why = "a folder of " + homefiles::OwnerWord(st.st_uid);
            break;
        }
        if ((st.st_mode & S_ISVTX) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            why = "a folder of root's that others may write";
            break;
        }
        const size_t end = path.find('/', start);
        const std::string name =
            path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (end == std::string::npos && name.empty()) break;  // the folder itself: root's own
        start = end == std::string::npos ? path.size() : end + 1;
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            why = "a path with \"..\"";
            break;
        }
        const int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            if (errno == ENOENT) break;  // nothing there: nobody's
            why = errno == ENOTDIR || errno == ELOOP ? "reached through a link or not a folder"
                                                     : std::string("cannot be examined");
            break;
        }
        ::close(fd);
        fd = next;
    }
    ::close(fd);
    return why;
}

// Root's view of a home: another user's when it is the console user's home (that user not being
// root), or not root's own folder (NotRootsOwn). Empty when root may take it; else why not.
std::string AnotherUsersHome(const std::string& home, const std::optional<ConsoleUser>& console) {
    if (console && console->uid != 0 && !console->home.empty() &&
        WithoutTrailingSlashes(home) == WithoutTrailingSlashes(console->home))
        return "the console user's home";
    const std::string why = NotRootsOwn(home);
    return why.empty() ? why : "another user's home (" + why + ")";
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
    const std::string refused = home && uid == 0 ? AnotherUsersHome(*home, console) : std::string();
    if (home && refused.empty()) return home;

    struct passwd pw {};
    struct passwd* result = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr || pw.pw_dir == nullptr ||
        pw.pw_dir[0] != '/') {
        if (home)
            NoticeOnce("The process runs as root and does not take " + *home + " as its home: that is " +
                       refused + ", and root has no home of its own.");
        return std::nullopt;
    }
    std::string own = profile->SystemPath(pw.pw_dir);
    if (const std::string ownRefused = uid == 0 ? AnotherUsersHome(own, console) : std::string();
        !ownRefused.empty()) {
        NoticeOnce("The process runs as root and does not take " + own + " as its home: that is " +
                   ownRefused + ".");
        return std::nullopt;
    }
    if (home)
        NoticeOnce("The process runs as root and does not take " + *home + " as its home: that is " +
                   refused + ". Root's own home " + own + " is used instead.");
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
