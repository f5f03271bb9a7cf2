#pragma once
// Points LUMARIS_PLATFORM_PROFILE at a profile in a temporary folder for the lifetime of the scope:
// a system root "<tmp>/root" and a console user whose home is "<tmp>/root/Users/<name>".
// The telemetry SDK's ingest hosts and every other host but the loopback names go to a closed port of
// 127.0.0.1 unless "serviceHosts" maps them.
// The previous value of the variable is restored on destruction.
#include <json/value.h>

#include <optional>
#include <string>

#include "testing/support/TempDir.h"

namespace lumaris::testing {

class ProfileScope {
public:
    // extra: keys merged over the defaults (a null consoleUser means nobody is logged in).
    explicit ProfileScope(const Json::Value& extra = Json::Value(Json::objectValue));
    ~ProfileScope();
    ProfileScope(const ProfileScope&) = delete;
    ProfileScope& operator=(const ProfileScope&) = delete;

    const std::string& Dir() const { return dir_.Path(); }
    std::string Root() const { return dir_.Path() + "/root"; }
    std::string Home() const { return home_; }
    std::string ProfilePath() const { return dir_.Path() + "/profile.json"; }
    // Makes path and its missing parents; run by root, those below the home become the console
    // user's, as a person's own folders are.
    void MakeHomeDirs(const std::string& path) const;
    // Rewrites the profile with more keys and reloads it.
    void Update(const Json::Value& extra);

private:
    void Write();
    TempDir dir_;
    Json::Value doc_;
    std::string home_;
    std::optional<std::string> previous_;
};

}  // namespace lumaris::testing
