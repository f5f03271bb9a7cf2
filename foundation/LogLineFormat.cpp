// Line layout, redaction and the header block of the file log target.
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "foundation/BundleUtils.h"
#include "foundation/FileUtils.h"
#include "foundation/Locale.h"
#include "foundation/LogTargetDefault.h"
#include "foundation/StringUtils.h"
#include "foundation/SystemInfo.h"

namespace oobe {
namespace {

constexpr OOBEUtils::WellKnownFolderId kSuiteUtilities = 37;
const char* const kTokenNotice = "Found access/device token. Log skipped.";

const char* OrEmpty(const char* text) {
    return text ? text : "";
}

// The shape of a JSON web token: a base64 JSON header and, further on, a base64 JSON payload.
bool HoldsWebToken(const std::string& message) {
    // A lone "eyJ" is not enough: a second one, right after a dot, must follow it. Starting from
    // the earliest match makes one pair of searches sufficient.
    size_t first = message.find("eyJ");
    return first != std::string::npos && message.find(".eyJ", first) != std::string::npos;
}

}  // namespace

void LogTargetDefault::InitSensitiveKeys() {
    // Names must be lower-case, because they are searched for in a lower-cased copy of the
    // message. Each is matched as a whole tag, so "user" does not match "<username>".
    sensitiveKeys_ = {"proxyusername",  "proxy-user",    "proxyuser", "user",     "username",
                      "proxy-password", "proxypassword", "password",  "proxypass"};
}

void LogTargetDefault::BuildHeaderInfo() {
    std::string bundle;
    std::string version;
    // The order matters: the folder found first is extended to the bundle path, which is then
    // read. The entry is added only if all three steps succeed.
    if (OOBEUtils::GetWellKnownFolder(kSuiteUtilities, bundle) &&
        OOBEUtils::AppendPathComponent(bundle, "OQW/Lumaris.app") &&
        OOBEUtils::GetBundleShortVersion(bundle, version)) {
        header_.entries["OQW Version: "] = version;
    }

    OOBEUtils::OSVersion os;
    // Filled first, since both the name and the version text below are derived from it.
    OOBEUtils::GetCurrentOSVersion(os);
    std::string name;
    OOBEUtils::GetCurrentOSName(os, name);
    header_.entries["OS Name: "] = name;
    std::string versionText;
    OOBEUtils::GetOSVersionStringFromOSVersion(os, versionText);
    header_.entries["OS Version: "] = versionText;

    std::string locale;
    OOBEUtils::GetPreferredLocale(locale);
    header_.entries["OS Locale: "] = locale;

    uint32_t bits = 0;
    OOBEUtils::GetCurrentOSBitness(bits);
    header_.entries["Bit: "] = std::to_string(bits);
}

const char* LogTargetDefault::LevelName(int32_t level) {
    switch (level) {
        case kLogTrace:
            return "TRACE";
        case kLogDebug:
            return "DEBUG";
        case kLogInfo:
            return "INFO";
        case kLogWarn:
            return "WARN";
        case kLogError:
            return "ERROR";
        case kLogFatal:
            return "FATAL";
        case kLogNone:
            return "NONE";
        default:
            return "ALL";
    }
}

std::string LogTargetDefault::ThreadIdText() const {
    // When empty, the line still keeps its column, because FormatLine adds the separator anyway.
    return threadIdsAvailable_ ? std::to_string(static_cast<long>(gettid())) : std::string();
}

// A non-zero time is in milliseconds: 1700000000123 gives 1700000000 seconds and 123000
// microseconds, shown as ":123" after the date and time. Zero means the current time. Also records
// the line's whole seconds in lastLineTime_.
void LogTargetDefault::FormatTimestamp(int64_t time, std::string& out) {
    int64_t seconds;
    int64_t micros;
    if (time != 0) {
        seconds = time / 1000;
        micros = (time % 1000) * 1000;
    } else {
        struct timeval now {};
        gettimeofday(&now, nullptr);
        seconds = now.tv_sec;
        micros = now.tv_usec;
    }
    lastLineTime_ = seconds;

    time_t when = static_cast<time_t>(seconds);
    struct tm tm {};
    char stamp[256] = "";
    if (localtime_r(&when, &tm) != nullptr) strftime(stamp, sizeof stamp, "%x %X", &tm);
    char millis[16];
    // Pads to three digits, so 7 milliseconds appear as "007".
    std::snprintf(millis, sizeof millis, "%.3d", static_cast<int>(micros / 1000));
    out = stamp;
    out += ':';
    out += millis;
}

// start is where the opening tag begins and end is where the closing tag begins. For
// "<user>bob</user>" these are 0 and 9 with openLength 6, giving "<user>****</user>". The mask has
// a fixed width, so the length of the value does not show.
void LogTargetDefault::MaskRange(std::string& text, size_t start, size_t end, size_t openLength) {
    text = text.substr(0, start + openLength) + "****" + text.substr(end);
}

// copy must hold the same text as message on entry, because positions found in the lower-cased
// text are applied to it. Lower-casing works byte by byte and keeps every offset.
void LogTargetDefault::MaskSensitiveXml(const std::string& message, std::string& copy) const {
    std::string lower = message;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const std::string& name : sensitiveKeys_) {
        const std::string open = "<" + name + ">";
        const std::string close = "</" + name + ">";
        // Every element of the name is masked, not only the first.
        size_t from = 0;
        for (;;) {
            size_t start = lower.find(open, from);
            if (start == std::string::npos) break;
            size_t textStart = start + open.size();
            size_t end = lower.find(close, textStart);
            if (end == std::string::npos) break;
            if (end != textStart) {
                MaskRange(copy, start, end, open.size());
                // Both strings get the same replacement, or later offsets would no longer agree.
                // The closing tag now starts four characters after textStart: in the "bob" example
                // end moves from 9 to 10.
                MaskRange(lower, start, end, open.size());
                end = textStart + 4;
            }
            from = end + close.size();
        }
    }
}

// Appends to out without clearing it. The columns keep a fixed order, and a null field leaves an
// empty column, so later ones do not shift.
void LogTargetDefault::FormatLine(int64_t time, int32_t level, const char* processKind, const char* mode,
                                  const char* module, const char* className, const char* function,
                                  const char* tag, const std::string& message, std::string& out) {
    std::string text = message;
    std::string stamp;
    FormatTimestamp(time, stamp);
    int32_t labelLevel = level;
    // The whole message is replaced by the notice, so no masking is needed, and the line is
    // labelled WARN whatever its level was.
    if (HoldsWebToken(message)) {
        text = kTokenNotice;
        labelLevel = kLogWarn;
    } else {
        MaskSensitiveXml(message, text);
    }

    out += stamp;
    out += separator_;
    out += '[';
    out += LevelName(labelLevel);
    out += ']';
    out += separator_;
    for (const char* field : {processKind, mode, module, className, function, tag}) {
        out += OrEmpty(field);
        out += separator_;
    }
    out += ThreadIdText();
    out += separator_;
    out += std::to_string(static_cast<unsigned long>(geteuid()));
    out += separator_;
    // The message as shown: what it brought in from outside already escaped (LogTargetDefault::Log).
    out += text;
}

}  // namespace oobe
