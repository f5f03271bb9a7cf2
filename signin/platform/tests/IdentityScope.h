#pragma once
// Profile keys for a machine whose identity the test sets: no real hardware is read.
#include <json/value.h>

namespace signin_tests {

constexpr const char* kSerialDigest = "7f38a9da8eb23274fc2994e29e4e5888abbb9a9650ec2d097b8b52fbad31afe6";
// SHA-256 of "alice" followed by kSerialDigest.
constexpr const char* kAliceDigest = "c9fb1a29e1f5b06d57669e71df19b13d31fda2fa9ba64744b5a5dff27ae35575";

inline Json::Value Machine(const char* serial = "C02TESTSERIAL") {
    Json::Value extra(Json::objectValue);
    extra["hardwareRoot"] = "/nonexistent-hardware-root";
    extra["hardwareSerial"] = serial != nullptr ? Json::Value(serial) : Json::Value();  // null: none
    return extra;
}

}  // namespace signin_tests
