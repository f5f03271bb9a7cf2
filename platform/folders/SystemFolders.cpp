#include "platform/folders/SystemFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/folders/Profile.h"

namespace lumaris::platform {

std::optional<std::string> ConsoleUserHome() {
    auto profile = Profile::Current();
    const auto& user = profile->GetConsoleUser();
    if (!user || user->home.empty()) return std::nullopt;
    return user->home;
}

std::optional<std::string> ProcessUserHome() {
    auto profile = Profile::Current();
    const Json::Value& configured = profile->Raw()["processHome"];
    if (configured.isString() && !configured.asString().empty()) return configured.asString();
    const uid_t uid = geteuid();
    const auto& console = profile->GetConsoleUser();
    if (console && console->uid == uid) {
        if (console->home.empty() || console->home.front() != '/') return std::nullopt;
        return console->home;
    }
    struct passwd pw {};
    struct passwd* result = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr || pw.pw_dir == nullptr ||
        pw.pw_dir[0] != '/') {
        return std::nullopt;
    }
    return profile->SystemPath(pw.pw_dir);
}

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
