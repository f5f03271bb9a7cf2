/*
 * Keeps one process-wide user id and runtime mode behind a single mutex, so that the threads
 * reporting events and the task writing them read whole values.
 */
#include "signin/telemetry/ZolIngestContext.h"

#include <json/value.h>

#include "platform/json/ReadJson.h"

namespace orvex::zol::internal {

ZolIngestContext* ZolIngestContext::GetInstance() {
    static auto* context = new ZolIngestContext;
    return context;
}

std::string ZolIngestContext::GetAuthId() {
    std::lock_guard<std::mutex> lock(mutex_);
    return authId_;
}

void ZolIngestContext::SetUserFromProfile(const APIStatusResult<GetZolProfileResult>& result) {
    try {
        auto payload = result.GetResult();
        if (!payload) return;
        // No lock is held here: the callee takes mutex_, which is not recursive.
        SetAuthIdFromUserProfileJson(payload->GetProfile().GetUserProfileJson());
    } catch (...) {
    }
}

void ZolIngestContext::SetAuthIdFromUserProfileJson(const std::string& userProfileJson) {
    if (userProfileJson.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        Json::Value root;
        if (!lumaris::platform::ReadJson(userProfileJson, root)) return;
        if (!root.isObject()) return;
        const Json::Value& member = root["authId"];
        // A missing member and an explicit null look alike here and both clear the id; a number,
        // say 42, matches neither branch and the old id stays.
        if (member.isNull()) {
            authId_.clear();
        } else if (member.isString()) {
            authId_ = member.asString();
        }
    } catch (...) {
    }
}

void ZolIngestContext::SetRuntimeMode(int32_t mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    runtimeMode_ = mode;
}

int32_t ZolIngestContext::GetRuntimeMode() {
    std::lock_guard<std::mutex> lock(mutex_);
    return runtimeMode_;
}

bool ZolIngestContext::IsRuntimeModeEnabled() {
    std::lock_guard<std::mutex> lock(mutex_);
    // 5 is 1 with bit 4 added, the same pair StartIngest accepts.
    return runtimeMode_ == 1 || runtimeMode_ == 5;
}

}  // namespace orvex::zol::internal
