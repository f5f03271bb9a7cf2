#pragma once
// Folders of the user the process runs as (its effective uid), for code that keeps its files with
// whichever process loads it rather than with the console user.
#include <optional>
#include <string>

namespace lumaris::platform {

// The profile's console user's home when that user's uid is the process's; otherwise the home
// that the user database gives for the uid, placed under the profile's system root. Nothing when
// neither yields an absolute folder.
std::optional<std::string> ProcessUserHome();

}  // namespace lumaris::platform
