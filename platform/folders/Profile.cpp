#include "platform/folders/Profile.h"

#include <fcntl.h>
#include <json/value.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "platform/json/ReadJson.h"

namespace lumaris::platform {
namespace {

std::mutex gMutex;
std::shared_ptr<const Profile> gCurrent;

std::string EnvOr(const char* name, const std::string& fallback = {}) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : fallback;
}

std::optional<ConsoleUser> UserFromUid(uid_t uid) {
    struct passwd pw {};
    struct passwd* result = nullptr;
    std::vector<char> buf(16384);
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
    if (locale == "C" || locale == "POSIX") return {};
    return locale;
}

std::string EnvLocale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        std::string v = StripCodeset(EnvOr(name));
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
    auto p = std::make_shared<Profile>();
    p->consoleUser_ = RealSessionUser();
    p->architecture_ = Uname();
    p->preferredLanguages_ = EnvLanguages();
    p->currentLocale_ = EnvLocale();
    return p;
}

std::shared_ptr<const Profile> Profile::FromJson(const std::string& text) {
    Json::Value root;
    std::string errors;
    if (!ReadJson(text, root, &errors) || !root.isObject()) {
        throw std::runtime_error("platform profile is not a JSON object: " + errors);
    }
    auto p = std::make_shared<Profile>();
    // A member of the wrong type (a text where a number belongs, say) throws Json::Exception.
    try {
        p->fromFile_ = true;
        p->raw_ = root;
        if (root.isMember("systemRoot")) {
            if (!root["systemRoot"].isString() || root["systemRoot"].asString().empty() ||
                root["systemRoot"].asString().front() != '/') {
                throw std::runtime_error("platform profile: systemRoot must be an absolute path");
            }
            p->systemRoot_ = root["systemRoot"].asString();
        }
        if (!root.isMember("consoleUser")) {
            p->consoleUser_ = RealSessionUser();
        } else if (root["consoleUser"].isObject()) {
            const Json::Value& u = root["consoleUser"];
            if (!u["name"].isString() || u["name"].asString().empty()) {
                throw std::runtime_error("platform profile: consoleUser.name is required");
            }
            ConsoleUser user;
            user.name = u["name"].asString();
            user.uid = u.get("uid", 501).asUInt();
            user.gid = u.get("gid", 20).asUInt();
            user.home =
                u.isMember("home") ? u["home"].asString() : JoinRoot(p->systemRoot_, "/Users/" + user.name);
            p->consoleUser_ = user;
        } else if (!root["consoleUser"].isNull()) {
            throw std::runtime_error("platform profile: consoleUser must be an object or null");
        }
        p->osVersion_ = root.get("osVersion", "13.0.0").asString();
        p->architecture_ = root.isMember("architecture") ? root["architecture"].asString() : Uname();
        p->translated_ = root.get("translated", false).asBool();
        if (root.isMember("preferredLanguages")) {
            for (const auto& tag : root["preferredLanguages"])
                p->preferredLanguages_.push_back(tag.asString());
        } else {
            p->preferredLanguages_ = EnvLanguages();
        }
        p->currentLocale_ = root.isMember("currentLocale") ? root["currentLocale"].asString() : EnvLocale();
    } catch (const Json::Exception& e) {
        throw std::runtime_error(std::string("platform profile: ") + e.what());
    }
    return p;
}

namespace {
constexpr size_t kMaxProfileBytes = 4 * 1024 * 1024;

// The profile file's text: a regular file, opened without blocking, read up to the bound. It is read
// by its name as given: the walks (platform/homefiles) take the console user and her home from this
// very file, and whoever starts the process names it and with it chooses the whole machine.
std::string ReadProfileFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot read the platform profile " + path + ": " + std::strerror(errno));
    struct stat st {};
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
            if (text.size() > kMaxProfileBytes) {
                why = "larger than " + std::to_string(kMaxProfileBytes) + " bytes";
                break;
            }
        }
    }
    ::close(fd);
    if (!why.empty()) throw std::runtime_error("cannot read the platform profile " + path + ": " + why);
    return text;
}

std::shared_ptr<const Profile> Load() {
    std::string path = EnvOr("LUMARIS_PLATFORM_PROFILE");
    if (path.empty()) return Profile::RealSystem();
    return Profile::FromJson(ReadProfileFile(path));
}
}  // namespace

std::shared_ptr<const Profile> Profile::Current() {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gCurrent) gCurrent = Load();
    return gCurrent;
}

void Profile::Reload() {
    auto fresh = Load();
    std::lock_guard<std::mutex> lock(gMutex);
    gCurrent = fresh;
}

std::string Profile::SystemPath(const std::string& macPath) const {
    return JoinRoot(systemRoot_, macPath);
}

}  // namespace lumaris::platform
