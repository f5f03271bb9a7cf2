/*
 * Cuts each argument at its first "=" and keeps the result in a map that the two lookups read. A
 * bad argument is logged and skipped without failing the whole parse, and a further Parse call
 * adds to what is stored.
 */
#include "foundation/CommandLineParser.h"

#include <cstdint>

#include "foundation/FoundationLog.h"

namespace {
constexpr int32_t kLevelDebug = 20;
constexpr int32_t kLevelInfo = 30;
constexpr int32_t kLevelError = 50;
constexpr const char* kTag = "CommandLineParser";
}  // namespace

CommandLineParser::CommandLineParser() = default;

CommandLineParser::~CommandLineParser() = default;

bool CommandLineParser::Parse(int argc, const char* const* argv) {
    OOBEUtils::Report(nullptr, kLevelInfo, kTag,
                      "Parsing the command line provided. Number of command line arguments is %d", argc);
    if (argc < 1 || argv == nullptr) {
        OOBEUtils::Report(nullptr, kLevelError, kTag,
                          "Argument count is zero. There should be at least one i.e. name of application.");
        return false;
    }
    OOBEUtils::Report(
        nullptr, kLevelDebug, kTag,
        "First command line argument is %s, Assuming the first argument to be executable address "
        "ignoring it.",
        argv[0] != nullptr ? argv[0] : "");

    for (int i = 1; i < argc; ++i) {
        // A std::string must not be built from a null pointer.
        if (argv[i] == nullptr) continue;
        const std::string argument(argv[i]);
        OOBEUtils::Report(nullptr, kLevelDebug, kTag, "Argument specified is %s", argument.c_str());
        // compare clamps to the argument's length, so a shorter one such as "-p" simply does not
        // match.
        if (argument.compare(0, 4, "-psn") == 0) continue;

        // Only the first "=" separates: "--a=b=c" gives key "a" and value "b=c".
        const size_t equals = argument.find('=');
        const std::string head = argument.substr(0, equals);
        // Without "=", equals is npos and equals + 1 would wrap to 0, making the whole argument
        // its own value.
        const std::string value = equals == std::string::npos ? std::string() : argument.substr(equals + 1);
        if (head.compare(0, 2, "--") != 0) {
            OOBEUtils::Report(nullptr, kLevelError, kTag,
                              "The \"--\" is not there for the argument. Every argument should have \"--\"");
            continue;
        }
        const std::string key = head.substr(2);
        // Reached by "--" and by "--=x".
        if (key.empty()) {
            OOBEUtils::Report(nullptr, kLevelError, kTag, "The argument key is empty for %s",
                              argument.c_str());
            continue;
        }
        if (arguments_.count(key) != 0) {
            OOBEUtils::Report(nullptr, kLevelError, kTag, "The argument %s already sepecified", key.c_str());
            continue;
        }
        arguments_.emplace(key, value);
    }
    return true;
}

bool CommandLineParser::HasArgument(const std::string& key) const {
    return arguments_.count(key) != 0;
}

// "--key" and "--key=" look the same here: true with an empty value.
bool CommandLineParser::GetValue(const std::string& key, std::string& value) const {
    auto it = arguments_.find(key);
    if (it == arguments_.end()) return false;
    value = it->second;
    return true;
}
