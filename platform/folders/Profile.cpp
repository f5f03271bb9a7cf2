/*
 * Describes the machine the program believes it runs on, either the real one or the one in a JSON
 * file named by LUMARIS_PLATFORM_PROFILE. Load picks the source; FromJson checks each value's kind
 * as it fills the profile and throws ProfileError at the first bad one. Current loads on first use
 * and hands out one shared, constant snapshot, and Reload swaps in a new one. Holders of an
 * earlier snapshot keep it unchanged, so code that needs consistent values should hold one pointer
 * throughout.
 */
#include "platform/folders/Profile.h"

#include <fcntl.h>
#include <json/value.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "platform/json/ReadJson.h"

namespace lumaris::platform {
namespace {

std::mutex gMutex;
// Empty until the first successful load and guarded by gMutex. It is replaced as a whole and never
// edited in place.
std::shared_ptr<const Profile> gCurrent;

std::string EnvOr(const char* name, const std::string& fallback = {}) {
    const char* v = std::getenv(name);
    // A variable set to nothing counts as unset.
    return (v && *v) ? std::string(v) : fallback;
}

std::optional<ConsoleUser> UserFromUid(uid_t uid) {
    struct passwd pw {};
    struct passwd* result = nullptr;
    std::vector<char> buf(16384);
    // A uid without an entry returns 0 with a null result, so both are checked. The entry's texts
    // point into buf and are copied into user before it goes.
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr) {
        return std::nullopt;
    }
    ConsoleUser user;
    user.name = pw.pw_name ? pw.pw_name : "";
    user.uid = pw.pw_uid;
    user.gid = pw.pw_gid;
    user.home = pw.pw_dir ? pw.pw_dir : "";
    return user;
}

// "de_DE.UTF-8" -> "de_DE"; "C" and "POSIX" give nothing.
std::string StripCodeset(std::string locale) {
    auto cut = locale.find_first_of(".@");
    if (cut != std::string::npos) locale.resize(cut);
    // Compared after the cut, so "C.UTF-8" gives nothing too, while "sr_RS@latin" gives "sr_RS".
    if (locale == "C" || locale == "POSIX") return {};
    return locale;
}

std::string EnvLocale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        std::string v = StripCodeset(EnvOr(name));
        // A "C" value is passed over and does not end the search: LC_ALL=C with LANG=de_DE.UTF-8
        // gives "de_DE".
        if (!v.empty()) return v;
    }
    return {};
}

std::vector<std::string> EnvLanguages() {
    std::vector<std::string> out;
    std::string list = EnvOr("LANGUAGE");
    std::stringstream ss(list);
    std::string item;
    while (std::getline(ss, item, ':')) {
        item = StripCodeset(item);
        if (!item.empty()) out.push_back(item);
    }
    // The locale stands in when LANGUAGE gives no usable entry. "de_AT:C:en" yields de-AT and en,
    // so the locale is not consulted.
    if (out.empty()) {
        std::string loc = EnvLocale();
        if (!loc.empty()) out.push_back(loc);
    }
    // Language tags use "-" between language and region.
    for (auto& tag : out) {
        for (auto& c : tag) {
            if (c == '_') c = '-';
        }
    }
    return out;
}

std::string Uname() {
    struct utsname u {};
    if (uname(&u) != 0) return "x86_64";
    return u.machine;
}

std::string JoinRoot(const std::string& root, const std::string& path) {
    if (root.empty() || root == "/") return path;
    // Trailing slashes go so that the join has exactly one: "/srv/m/" and "/Users" give
    // "/srv/m/Users". An empty path gives the root itself.
    std::string r = root;
    while (r.size() > 1 && r.back() == '/')
        r.pop_back();
    if (path.empty()) return r;
    if (path.front() != '/') return r + "/" + path;
    return r + path;
}

}  // namespace

std::optional<ConsoleUser> RealSessionUser() {
    uid_t uid = getuid();
    if (geteuid() == 0) {
        // sudo and pkexec leave the caller's uid in these variables while the process itself runs
        // as root. They are read for an effective uid of 0 alone, and the first one that is set
        // wins.
        for (const char* name : {"SUDO_UID", "PKEXEC_UID"}) {
            std::string v = EnvOr(name);
            if (!v.empty()) {
                uid = static_cast<uid_t>(std::strtoul(v.c_str(), nullptr, 10));
                break;
            }
        }
    }
    return UserFromUid(uid);
}

std::shared_ptr<const Profile> Profile::RealSystem() {
    // Fills these four members and leaves the others at their defaults.
    auto p = std::make_shared<Profile>();
    p->consoleUser_ = RealSessionUser();
    p->architecture_ = Uname();
    p->preferredLanguages_ = EnvLanguages();
    p->currentLocale_ = EnvLocale();
    return p;
}

namespace {

// A value's kind as a sentence names it.
std::string KindOf(const Json::Value& v) {
    switch (v.type()) {
        case Json::nullValue:
            return "null";
        case Json::intValue:
        case Json::uintValue:
        case Json::realValue:
            return "a number";
        case Json::stringValue:
            return "a text";
        case Json::booleanValue:
            return "true or false";
        case Json::arrayValue:
            return "an array";
        case Json::objectValue:
            return "an object";
    }
    return "a value";
}

[[noreturn]] void Refuse(const std::string& why) {
    // The path is left empty because FromJson sees text, not a file; Load adds it.
    throw ProfileError({}, why);
}

[[noreturn]] void WrongKind(const std::string& field, const Json::Value& v, const char* wanted) {
    Refuse(field + " is " + KindOf(v) + ", not " + wanted);
}

// The member's text; fallback when absent.
std::string Text(const Json::Value& object, const char* key, const std::string& field, const std::string& fallback) {
    // A member that is present but null is not absent: it goes on to the check below and is
    // refused as "null, not a text". The field is the full name for the message, such as
    // consoleUser.name for the key name.
    if (!object.isMember(key)) return fallback;
    const Json::Value& v = object[key];
    if (!v.isString()) WrongKind(field, v, "a text");
    return v.asString();
}

// The member as a user or group id; fallback when absent.
uint32_t Id(const Json::Value& object, const char* key, const std::string& field, uint32_t fallback) {
    if (!object.isMember(key)) return fallback;
    const Json::Value& v = object[key];
    if (!v.isNumeric()) WrongKind(field, v, "a number");
    // Refuses -1, 1.5 and 4294967296, which are numbers but do not fit the id.
    if (!v.isUInt()) Refuse(field + " is not a whole number from 0 to 4294967295");
    return v.asUInt();
}

// The member when present: true or false, else none.
void Flag(const Json::Value& object, const char* key, const std::string& field) {
    if (object.isMember(key) && !object[key].isBool()) WrongKind(field, object[key], "true or false");
}

// The volume table: an array of objects whose members have the types their readers take.
void CheckVolumes(const Json::Value& volumes) {
    if (!volumes.isArray()) WrongKind("volumes", volumes, "an array");
    for (Json::ArrayIndex i = 0; i < volumes.size(); ++i) {
        const std::string field = "volumes[" + std::to_string(i) + "]";
        const Json::Value& v = volumes[i];
        if (!v.isObject()) WrongKind(field, v, "an object");
        // Called for its check, with the result dropped. An absent member passes.
        Text(v, "mountPoint", field + ".mountPoint", {});
        Text(v, "name", field + ".name", {});
        for (const char* key : {"caseSensitive", "removable", "hidden"})
            Flag(v, key, field + "." + key);
    }
}

// The reader's error as one line: "* Line 1, Column 3\n  Missing '}'..." reads "line 1, column 3:
// Missing '}'...", and further errors follow after "; ". Control characters are left out.
std::string OneLine(const std::string& text) {
    std::string out;
    std::stringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::string clean;
        for (char c : line)
            if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) clean.push_back(c == '\t' ? ' ' : c);
        const auto first = clean.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        clean = clean.substr(first, clean.find_last_not_of(' ') - first + 1);
        const bool starts = clean.rfind("* ", 0) == 0;
        if (starts) clean.erase(0, 2);
        if (clean.rfind("Line ", 0) == 0) clean[0] = 'l';
        if (auto column = clean.find(", Column "); column != std::string::npos) clean[column + 2] = 'c';
        // A line that opened with "* " begins a new error; another line continues the current one.
        if (!out.empty()) out += starts ? "; " : ": ";
        out += clean;
    }
    return out;
}

}  // namespace

// The reason is also kept apart from the full message, so Load can build a new error with the path
// without repeating the opening words.
ProfileError::ProfileError(const std::string& path, const std::string& why)
    : std::runtime_error("The platform profile " + (path.empty() ? std::string() : path + " ") +
                         "cannot be used: " + why),
      why_(why) {}

std::shared_ptr<const Profile> Profile::FromJson(const std::string& text) {
    Json::Value root;
    std::string errors;
    if (!ReadJson(text, root, &errors)) Refuse("it is no JSON document (" + OneLine(errors) + ")");
    if (!root.isObject()) Refuse("it is " + KindOf(root) + ", not a JSON object");
    auto p = std::make_shared<Profile>();
    p->fromFile_ = true;
    p->raw_ = root;
    // Read before the console user, whose home is placed under this root.
    if (root.isMember("systemRoot")) {
        p->systemRoot_ = Text(root, "systemRoot", "systemRoot", {});
        if (p->systemRoot_.empty() || p->systemRoot_.front() != '/')
            Refuse("systemRoot is not an absolute path");
    }
    // Three cases: an absent key takes the session's user, an object describes one, and an
    // explicit null leaves the profile without a console user.
    if (!root.isMember("consoleUser")) {
        // The session's user, with the home of its password entry under the system root, as every
        // other system path.
        p->consoleUser_ = RealSessionUser();
        if (p->consoleUser_ && !p->consoleUser_->home.empty())
            p->consoleUser_->home = JoinRoot(p->systemRoot_, p->consoleUser_->home);
    } else if (root["consoleUser"].isObject()) {
        const Json::Value& u = root["consoleUser"];
        ConsoleUser user;
        user.name = Text(u, "name", "consoleUser.name", {});
        if (user.name.empty())
            Refuse(u.isMember("name") ? "consoleUser.name is empty" : "consoleUser.name is missing");
        user.uid = Id(u, "uid", "consoleUser.uid", 501);
        user.gid = Id(u, "gid", "consoleUser.gid", 20);
        // A given home is used as written. The default goes under the root: with "/srv/m" and the
        // name "user" it is "/srv/m/Users/user".
        user.home = Text(u, "home", "consoleUser.home", JoinRoot(p->systemRoot_, "/Users/" + user.name));
        p->consoleUser_ = user;
    } else if (!root["consoleUser"].isNull()) {
        WrongKind("consoleUser", root["consoleUser"], "an object or null");
    }
    p->osVersion_ = Text(root, "osVersion", "osVersion", "13.0.0");
    p->architecture_ = root.isMember("architecture") ? Text(root, "architecture", "architecture", {}) : Uname();
    if (root.isMember("translated")) {
        const Json::Value& t = root["translated"];
        // true, false, or the raw translation value (1 means translated).
        if (!t.isBool() && !t.isIntegral()) WrongKind("translated", t, "true, false or a whole number");
        // 0 reads as false and another whole number as true. asDouble takes integers of every
        // size, where asInt throws for one outside its range.
        p->translated_ = t.isBool() ? t.asBool() : t.asDouble() != 0;
    }
    // A list in the file replaces the environment's even when it is empty, and its tags are kept
    // as written.
    if (root.isMember("preferredLanguages")) {
        const Json::Value& tags = root["preferredLanguages"];
        if (!tags.isArray()) WrongKind("preferredLanguages", tags, "an array of texts");
        for (Json::ArrayIndex i = 0; i < tags.size(); ++i) {
            if (!tags[i].isString())
                WrongKind("preferredLanguages[" + std::to_string(i) + "]", tags[i], "a text");
            p->preferredLanguages_.push_back(tags[i].asString());
        }
    } else {
        p->preferredLanguages_ = EnvLanguages();
    }
    p->currentLocale_ = root.isMember("currentLocale") ? Text(root, "currentLocale", "currentLocale", {}) : EnvLocale();
    // Checked here so that a bad table fails at load time; the table itself stays in raw_ for its
    // readers.
    if (root.isMember("volumes")) CheckVolumes(root["volumes"]);
    return p;
}

namespace {
constexpr size_t kMaxProfileBytes = 4 * 1024 * 1024;

// The profile file's text: a regular file, opened without blocking, read up to the bound. It is read
// by its name as given: the walks (platform/homefiles) take the console user and her home from this
// very file, and whoever starts the process names it and with it chooses the whole machine.
std::string ReadProfileFile(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw ProfileError(path, std::string("it cannot be read: ") + std::strerror(errno));
    struct stat st {};
    // Failures are collected here instead of thrown on the spot, so that the descriptor is closed
    // before the throw.
    std::string why;
    std::string text;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else {
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                why = std::strerror(errno);
                break;
            }
            if (n == 0) break;
            text.append(buffer, static_cast<size_t>(n));
            // Checked after each piece, so the text can pass the bound by at most one buffer
            // before reading stops. A file of exactly 4194304 bytes is accepted.
            if (text.size() > kMaxProfileBytes) {
                why = "larger than " + std::to_string(kMaxProfileBytes) + " bytes";
                break;
            }
        }
    }
    ::close(fd);
    if (!why.empty()) throw ProfileError(path, "it cannot be read: " + why);
    return text;
}

std::shared_ptr<const Profile> Load() {
    std::string path = EnvOr("LUMARIS_PLATFORM_PROFILE");
    if (path.empty()) return Profile::RealSystem();
    const std::string text = ReadProfileFile(path);
    // Covers the parsing alone, since errors of ReadProfileFile already name the path.
    try {
        return Profile::FromJson(text);
    } catch (const ProfileError& e) {
        throw ProfileError(path, e.Why());
    }
}
}  // namespace

std::shared_ptr<const Profile> Profile::Current() {
    std::lock_guard<std::mutex> lock(gMutex);
    // Loaded under the lock, so threads that arrive together share one load. When Load throws,
    // gCurrent stays empty and the next call tries again.
    if (!gCurrent) gCurrent = Load();
    return gCurrent;
}

void Profile::Reload() {
    // Loaded before the lock is taken, so Current can go on serving the old snapshot meanwhile.
    // When Load throws, that snapshot stays in place.
    auto fresh = Load();
    std::lock_guard<std::mutex> lock(gMutex);
    gCurrent = fresh;
}

std::string Profile::SystemPath(const std::string& macPath) const {
    return JoinRoot(systemRoot_, macPath);
}

}  // namespace lumaris::platform
