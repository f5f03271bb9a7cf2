/*
 * Finds the home folder of the effective user, from the profile's console user when the uids match
 * and from the user database otherwise.
 */
#include "platform/folders/ProcessUser.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/folders/Profile.h"

namespace lumaris::platform {
namespace {

std::optional<std::string> HomeOfUid(uid_t uid) {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return std::nullopt;
    return std::string(found->pw_dir);
}

}  // namespace

std::optional<std::string> ProcessUserHome() {
    // Held for the whole call, so the console user referred to below outlives a Reload on another
    // thread.
    auto profile = Profile::Current();
    const uid_t uid = geteuid();
    std::optional<std::string> home;
    const auto& console = profile->GetConsoleUser();
    if (console && console->uid == uid) {
        // Taken as the profile has it, without SystemPath.
        home = console->home;
    } else if (auto own = HomeOfUid(uid); own && !own->empty() && own->front() == '/') {
        home = profile->SystemPath(*own);
    }
    if (!home || home->empty() || home->front() != '/') return std::nullopt;
    return home;
}

}  // namespace lumaris::platform
