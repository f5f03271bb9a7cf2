#include "testing/support/ProfileScope.h"

#include <json/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/folders/Profile.h"
#include "platform/http/NetworkSettings.h"
#include "vantrel/service/ServiceRequests.h"

namespace lumaris::testing {
namespace {

// Scopes made on several threads at once (the hostile harness's rows) change the environment one at
// a time: a read of it beside a change is not safe.
std::mutex& EnvironmentLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

}  // namespace

ProfileScope::ProfileScope(const Json::Value& extra) {
    {
        const std::lock_guard<std::mutex> guard(EnvironmentLock());
        if (const char* prev = std::getenv("LUMARIS_PLATFORM_PROFILE")) previous_ = prev;
    }
    doc_ = Json::Value(Json::objectValue);
    doc_["systemRoot"] = Root();
    Json::Value user(Json::objectValue);
    user["name"] = "alice";
    user["uid"] = static_cast<Json::UInt>(getuid() == 0 ? 1000 : getuid());
    user["gid"] = static_cast<Json::UInt>(getuid() == 0 ? 1000 : getgid());
    doc_["consoleUser"] = user;
    doc_["osVersion"] = "13.4.0";
    doc_["architecture"] = "x86_64";
    doc_["preferredLanguages"] = Json::Value(Json::arrayValue);
    doc_["preferredLanguages"].append("en-US");
    doc_["currentLocale"] = "en_US";
    for (const auto& key : extra.getMemberNames())
        doc_[key] = extra[key];
    std::filesystem::create_directories(Root());
    Write();
}

void ProfileScope::Update(const Json::Value& extra) {
    for (const auto& key : extra.getMemberNames())
        doc_[key] = extra[key];
    Write();
}

void ProfileScope::Write() {
    // Telemetry and every other built-in host of the code under test go to a closed local port unless
    // the test maps them: nothing is looked up or sent outside the machine.
    Json::Value& hosts = doc_["serviceHosts"];
    if (hosts.isNull()) hosts = Json::Value(Json::objectValue);
    if (hosts.isObject()) {
        for (const char* host : {vantrel::service::ingest::kProductionHost, vantrel::service::ingest::kStageHost,
                                 lumaris::platform::http::kEveryOtherHost})
            if (!hosts.isMember(host)) hosts[host] = "127.0.0.1:1";
    }
    if (doc_["consoleUser"].isObject()) {
        if (!doc_["consoleUser"].isMember("home")) {
            doc_["consoleUser"]["home"] = Root() + "/Users/" + doc_["consoleUser"]["name"].asString();
        }
        home_ = doc_["consoleUser"]["home"].asString();
        // Run by root, a home this scope makes is the console user's, as a real one is: root's work in
        // it is done as that user.
        const bool made = !std::filesystem::exists(home_);
        std::filesystem::create_directories(home_);
        const Json::Value& user = doc_["consoleUser"];
        if (::geteuid() == 0 && user["uid"].isUInt() && user["uid"].asUInt() != 0) {
            if (made) (void)!::chown(home_.c_str(), user["uid"].asUInt(), user.get("gid", user["uid"]).asUInt());
            // The user opens the folders down to their home from "/", as on a real system.
            (void)!::chmod(dir_.Path().c_str(), 0755);
        }
    } else {
        home_.clear();
    }
    WriteFile(ProfilePath(), Json::writeString(Json::StreamWriterBuilder(), doc_));
    const std::lock_guard<std::mutex> guard(EnvironmentLock());
    setenv("LUMARIS_PLATFORM_PROFILE", ProfilePath().c_str(), 1);
    lumaris::platform::Profile::Reload();
}

void ProfileScope::MakeHomeDirs(const std::string& path) const {
    MakeDirs(path);
    const Json::Value& user = doc_["consoleUser"];
    if (::geteuid() != 0 || home_.empty() || !user.isObject() || !user["uid"].isUInt()) return;
    const uid_t uid = user["uid"].asUInt();
    const gid_t gid = user.get("gid", user["uid"]).asUInt();
    for (std::string p = path; p.size() > home_.size() && p.compare(0, home_.size() + 1, home_ + "/") == 0;
         p = p.substr(0, p.rfind('/')))
        (void)!::lchown(p.c_str(), uid, gid);
}

ProfileScope::~ProfileScope() {
    const std::lock_guard<std::mutex> guard(EnvironmentLock());
    if (previous_) {
        setenv("LUMARIS_PLATFORM_PROFILE", previous_->c_str(), 1);
    } else {
        unsetenv("LUMARIS_PLATFORM_PROFILE");
    }
    try {
        lumaris::platform::Profile::Reload();
    } catch (...) {
    }
}

}  // namespace lumaris::testing
