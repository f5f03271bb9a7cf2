/*
 * Builds the value from this process's real ids; the name is not looked up but is "alice" for
 * anyone except root.
 */
#include "testing/support/TesterAtConsole.h"

#include <unistd.h>

namespace lumaris::testing {

Json::Value ConsoleUserIsTester() {
    Json::Value user(Json::objectValue);
    user["name"] = ::getuid() == 0 ? "root" : "alice";
    user["uid"] = static_cast<Json::UInt>(::getuid());
    user["gid"] = static_cast<Json::UInt>(::getgid());
    return user;
}

}  // namespace lumaris::testing
