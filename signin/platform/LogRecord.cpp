// Line composition of the file log target: key=value fields, time stamps, thread ids, redaction.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "platform/homefiles/ShownPath.h"
#include "signin/platform/LogTargetDefault.h"

namespace orvex::zol::internal {
namespace {

constexpr char kTokenSkipped[] = "Found access/device token. Log skipped.";
constexpr char kPasswordSkipped[] = "Log skipped.";

std::string Text(const char* value) {
    return value ? value : "";
}

}  // namespace

// A match replaces the whole message, not just the matching part. "eyJ" is how base64 text of a
// JSON object starting with {" begins, so "eyJ" with a later ".eyJ" has the shape of a JSON Web
// Token's header and payload. "eyJhbGci.eyJzdWIi" is replaced, "eyJhbGci" alone is kept. The
// second search starts at the first match, so a lone ".eyJ" does not count as both parts.
void RedactLogMessage(std::string& message) {
    if (message.size() >= 3) {
        size_t first = message.find("eyJ");
        if (first != std::string::npos && message.find(".eyJ", first) != std::string::npos) {
            message = kTokenSkipped;
        }
    }
    // A message already replaced above does not contain "password=", so one that holds both kinds
    // keeps the token text.
    if (message.size() >= 9 && message.find("password=") != std::string::npos) message = kPasswordSkipped;
}

std::string LogTargetDefault::FormatTimestamp(int64_t timeMillis) {
    time_t seconds;
    int millis;
    // A time of 0 means none was given, and the clock is read instead. Otherwise 1500 splits into
    // 1 second and 500 milliseconds.
    if (timeMillis != 0) {
        seconds = static_cast<time_t>(timeMillis / 1000);
        millis = static_cast<int>(timeMillis % 1000);
    } else {
        struct timeval now = clock_();
        seconds = now.tv_sec;
        millis = static_cast<int>(now.tv_usec / 1000);
    }
    // Composing a record therefore changes the target's state, and a time passed in by the caller
    // is stored here just as the clock's is.
    lastWriteTime_ = seconds;
    struct tm local {};
    localtime_r(&seconds, &local);
    char date[64];
    char zone[16];
    // "%X" would follow the locale.
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%z", &local);
    char stamp[256];
    // Milliseconds are padded to three digits after a colon: 45 with a zone of +0200 gives
    // "2024-05-01T14:03:22:045+0200".
    std::snprintf(stamp, sizeof stamp, "%s:%.3d%s", date, millis, zone);
    return stamp;
}

std::string LogTargetDefault::GetThreadIdString() {
    // This is the kernel's thread id, the number system tools show, and not the pthread_t value.
    return std::to_string(static_cast<uint64_t>(::syscall(SYS_gettid)));
}

std::string LogTargetDefault::JoinRecordFields(
    const std::vector<std::pair<std::string, std::string>>& fields) const {
    std::string line;
    line.reserve(256);
    for (const auto& [key, value] : fields) {
        // The separator goes between fields only, so the line neither starts nor ends with it.
        if (!line.empty()) line += separator_;
        line += key;
        line += '=';
        line += value;
    }
    return line;
}

std::string LogTargetDefault::ComposeMessageRecord(int64_t timeMillis, int32_t, const char* sessionId,
                                                   const char*, const char* libraryName,
                                                   const char* componentName, const char* tag, const char*,
                                                   const std::string& message) {
    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(6);
    // A null session id drops the field, while an empty one still gives "SessionID=".
    if (sessionId) fields.emplace_back("SessionID", sessionId);
    fields.emplace_back("Timestamp", FormatTimestamp(timeMillis));
    fields.emplace_back("ThreadID", GetThreadIdString());
    std::string component;
    if (libraryName) component += libraryName;
    // The underscore needs both names: "zol-lib" and "LogControl" give "zol-lib_LogControl", one
    // name stands alone, and with neither the field is left empty.
    if (libraryName && componentName) component += "_";
    if (componentName) component += componentName;
    fields.emplace_back("Component", std::move(component));
    if (tag && *tag) fields.emplace_back("ErrorID", tag);
    // Redaction works on a copy and comes before OneLine and the quotes, so it searches the text
    // as the caller wrote it.
    std::string text = message;
    RedactLogMessage(text);
    // A name in the message may hold a newline or a bidirectional control: the record stays one line.
    text = lumaris::platform::homefiles::OneLine(text);
    if (!text.empty()) fields.emplace_back("Description", "\"" + text + "\"");
    return JoinRecordFields(fields);
}

std::string LogTargetDefault::ComposeIdentityRecord(const char* sessionId, const char* codecId,
                                                    const char* deviceId, const char* osUserId,
                                                    const char* value) {
    std::vector<std::pair<std::string, std::string>> fields;
    if (sessionId) fields.emplace_back("SessionID", sessionId);
    fields.emplace_back("Timestamp", FormatTimestamp(0));
    fields.emplace_back("ThreadID", GetThreadIdString());
    // Unlike the session id, a null value here still gives its key with nothing after the "=", so
    // these three fields are present in each identity record.
    fields.emplace_back("CodecID", Text(codecId));
    fields.emplace_back("DeviceID", Text(deviceId));
    fields.emplace_back("OSUserID", Text(osUserId));
    if (value && *value) fields.emplace_back(kIdentityValueKey, value);
    return JoinRecordFields(fields);
}

}  // namespace orvex::zol::internal
