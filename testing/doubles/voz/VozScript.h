#pragma once
// Steps of a script for the VOZ library test double (the JSON file named by LUMARIS_VOZ_SCRIPT).
#include <json/value.h>

namespace lumaris::testing {

// A library report; kind 0 carries errors (a report of kind 4 is progress only).
inline Json::Value VozReport(int kind, double percent, int errorCode = 0, int retryable = 0) {
    Json::Value step(Json::objectValue);
    step["kind"] = kind;
    step["percent"] = percent;
    if (errorCode) step["errorCode"] = errorCode;
    if (retryable) step["retryable"] = retryable;
    return step;
}

// The install itself: the double copies the package folder's application into place.
inline Json::Value VozInstallAction() {
    Json::Value step(Json::objectValue);
    step["action"] = "install";
    return step;
}

}  // namespace lumaris::testing
