#pragma once
// How every line names a user: root as "root", anyone else by uid. Written here only, so that no
// line names root "uid 0".
#include <sys/types.h>

#include <string>

namespace lumaris::platform::homefiles {

// A user as a line names them: "root", "uid 1000".
inline std::string UserWord(uid_t uid) {
    return uid == 0 ? std::string("root") : "uid " + std::to_string(uid);
}

// Whose something is: "root's", "uid 1000's".
inline std::string OwnerWord(uid_t uid) {
    return UserWord(uid) + "'s";
}

}  // namespace lumaris::platform::homefiles
