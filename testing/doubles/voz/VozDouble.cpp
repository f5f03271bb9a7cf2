// Scriptable stand-in for the installer library "OrvexVOZ.dylib". It exports the seven voz_*
// functions, reports progress and errors to the installer's callback as a script says, and
// installs a desktop-application package by copying it into the install location.
//
// The script is the JSON file named by LUMARIS_VOZ_SCRIPT, read at each start call (no variable:
// the defaults). Keys, all optional:
//   steps            the reports and actions, in order (default: download start 0, progress 50,
//                    download end 100, install start, install, progress 100). A step is either
//                    {"kind": k, "percent": p, "errorCode": e, "retryable": r, "subErrorCode": s}
//                    (a report) or {"action": "install"}. A report with "holdMs": h is sent
//                    again every 100 ms until h ms have passed (a slow step).
//   result           what the start call returns after the last step (default 0)
//   packageFolder    where the package lies (default: the data document's sourcePath +
//                    "/packages", else "packages" beside the installer's bundle)
//   package          the package, a folder copied by name into the install location (default: the
//                    first "*.app" folder of packageFolder)
//   installLocation  default: <profile systemRoot>/Applications/Utilities/Orvex Lumaris/OQW (where
//                    the installer looks for the installed "Lumaris.app")
//   installFailure   the result when the install action fails (default 44)
//   installStatus    the install-result text handed out by voz_getInstallStatus; null: none
//   installedVersion the desktop application's version in voz_getInstalledPackagesInfo
//   reportThread     true: the reports come from a thread of the library's own
//   pausePollMs, pauseLimit  while paused the report is sent again every pausePollMs (default 5)
//                    up to pauseLimit times (default 4000); then the call returns 215
//   record           a file that receives what the library saw (JSON): the calls, the input
//                    record, the data document, every answer, and the proxy user name handed back
//                    with a retry (passwords are only recorded as set or not).
// Answers: 0 go on; 2 pause (the same report is sent again until another answer); 3 resume and
// 5 retry go on with the next step; 4 (or -1) ends the call with 215.
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>

#include "installer/voz/VozApi.h"

// The library's information property list, read by the installer's version reader.
extern "C" __attribute__((used, section("__info_plist"))) const char kVozInfoPlist[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\"><dict>"
    "<key>CFBundleIdentifier</key><string>com.orvex.voz</string>"
    "<key>CFBundleVersion</key><string>" LUMARIS_VOZ_VERSION
    "</string>"
    "</dict></plist>\n";

namespace fs = std::filesystem;

namespace {

std::mutex gMutex;
Json::Value gRecord(Json::objectValue);
std::string gRecordPath;

Json::Value LoadJson(const std::string& path) {
    std::ifstream in(path);
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!in || !Json::parseFromStream(builder, in, &value, &errors)) return Json::Value(Json::objectValue);
    return value;
}

Json::Value LoadScript() {
    const char* path = std::getenv("LUMARIS_VOZ_SCRIPT");
    if (path == nullptr || *path == '\0') return Json::Value(Json::objectValue);
    return LoadJson(path);
}

void WriteRecord() {
    if (gRecordPath.empty()) return;
    Json::StreamWriterBuilder writer;
    const std::string tmp = gRecordPath + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << Json::writeString(writer, gRecord);
    }
    std::rename(tmp.c_str(), gRecordPath.c_str());
}

void Note(const char* key, const Json::Value& value) {
    std::lock_guard<std::mutex> lock(gMutex);
    gRecord[key].append(value);
    WriteRecord();
}

std::string SystemRoot() {
    const char* profile = std::getenv("LUMARIS_PLATFORM_PROFILE");
    if (profile == nullptr || *profile == '\0') return "/";
    Json::Value root = LoadJson(profile)["systemRoot"];
    return root.isString() && !root.asString().empty() ? root.asString() : "/";
}

std::string Join(const std::string& base, const std::string& name) {
    if (base.empty() || base.back() == '/') return base + name;
    return base + "/" + name;
}

// "packages" beside the installer's bundle (or beside the executable when it has no bundle).
std::string InstallerPackageFolder() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    fs::path dir = exe.parent_path();
    if (dir.filename() == "MacOS" && dir.parent_path().filename() == "Contents") {
        dir = dir.parent_path().parent_path().parent_path();
    }
    return (dir / "packages").string();
}

std::string SourcePathOf(const std::string& dataXml) {
    const std::string open = "<sourcePath>";
    const std::string close = "</sourcePath>";
    size_t start = dataXml.find(open);
    if (start == std::string::npos) return {};
    start += open.size();
    size_t end = dataXml.find(close, start);
    return end == std::string::npos ? std::string() : dataXml.substr(start, end - start);
}

bool Install(const Json::Value& script, const std::string& sourcePath) {
    std::string packageFolder = script["packageFolder"].asString();
    if (packageFolder.empty()) {
        packageFolder = sourcePath.empty() ? InstallerPackageFolder() : Join(sourcePath, "packages");
    }
    std::string package = script["package"].asString();
    std::error_code ec;
    if (package.empty()) {
        for (fs::directory_iterator it(packageFolder, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().extension() == ".app" && it->is_directory()) {
                package = it->path().string();
                break;
            }
        }
    }
    std::string location = script["installLocation"].asString();
    if (location.empty()) location = Join(SystemRoot(), "Applications/Utilities/Orvex Lumaris/OQW");
    Note("install", Json::Value(package + " -> " + location));
    if (package.empty() || !fs::is_directory(package, ec)) return false;
    fs::create_directories(location, ec);
    if (ec) return false;
    const fs::path target = fs::path(location) / fs::path(package).filename();
    fs::copy(
        package, target,
        fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing,
        ec);
    return !ec;
}

// Sends one report; while it is answered with pause it is sent again. The final answer.
int32_t Report(VOZProgressCallback callback, VOZProgressRecord& record, const Json::Value& script) {
    const int pollMs = script.get("pausePollMs", 5).asInt();
    const int limit = script.get("pauseLimit", 4000).asInt();
    for (int attempt = 0;; ++attempt) {
        record.proxyUserName = nullptr;
        record.proxyPassword = nullptr;
        int32_t answer = callback(&record);
        Json::Value seen(Json::objectValue);
        seen["kind"] = record.kind;
        seen["answer"] = answer;
        if (answer == kVozAnswerRetry) {
            seen["proxyUserName"] = record.proxyUserName ? record.proxyUserName : "";
            seen["proxyPasswordSet"] = record.proxyPassword != nullptr && *record.proxyPassword != '\0';
        }
        Note("answers", seen);
        if (answer != kVozAnswerPause) return answer;
        if (attempt >= limit) return kVozAnswerCancel;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
}

int32_t RunSteps(VOZWorkflowInput* input, const Json::Value& script, const std::string& sourcePath) {
    Json::Value steps = script["steps"];
    if (!steps.isArray()) {
        steps = Json::Value(Json::arrayValue);
        const int defaults[][2] = {{1, 0}, {4, 50}, {2, 100}, {5, 0}, {-1, 0}, {4, 100}};
        for (const auto& d : defaults) {
            Json::Value step(Json::objectValue);
            if (d[0] < 0) {
                step["action"] = "install";
            } else {
                step["kind"] = d[0];
                step["percent"] = d[1];
            }
            steps.append(step);
        }
    }
    for (const auto& step : steps) {
        if (step["action"].asString() == "install") {
            if (!Install(script, sourcePath)) return script.get("installFailure", 44).asInt();
            continue;
        }
        VOZProgressRecord record{};
        record.percent = step.get("percent", 0).asFloat();
        record.kind = step.get("kind", kVozProgressOnly).asInt();
        record.errorCode = step.get("errorCode", 0).asInt();
        record.retryable = step.get("retryable", 0).asInt();
        record.subErrorCode = step.get("subErrorCode", 0).asInt();
        if (input->progressCallback == nullptr) continue;
        // "holdMs": the same report again every 100 ms for that long, as a slow install does.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(step.get("holdMs", 0).asInt());
        for (;;) {
            int32_t answer = Report(input->progressCallback, record, script);
            if (answer == kVozAnswerCancel || answer == kVozAnswerNullRecord) return kVozResultCancelled;
            if (std::chrono::steady_clock::now() >= until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    return script.get("result", 0).asInt();
}

int32_t Start(const char* call, VOZWorkflowInput* input, const char* dataXml, void** outValue) {
    const Json::Value script = LoadScript();
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gRecord = Json::Value(Json::objectValue);
        gRecordPath = script["record"].asString();
        gRecord["call"] = call;
        if (input) {
            gRecord["installKind"] = input->installKind;
            gRecord["applicationXml"] = input->applicationXml ? input->applicationXml : "";
            gRecord["proxyUserName"] = input->proxyUserName ? input->proxyUserName : "";
            gRecord["proxyPasswordSet"] = input->proxyPassword != nullptr && *input->proxyPassword != '\0';
        }
        if (dataXml) gRecord["dataXml"] = dataXml;
        gRecord["answers"] = Json::Value(Json::arrayValue);
        WriteRecord();
    }
    if (input == nullptr) return 1;
    if (outValue) *outValue = nullptr;
    const std::string sourcePath = dataXml ? SourcePathOf(dataXml) : std::string();
    int32_t result = 0;
    if (script["reportThread"].asBool()) {
        std::thread worker([&] { result = RunSteps(input, script, sourcePath); });
        worker.join();
    } else {
        result = RunSteps(input, script, sourcePath);
    }
    std::lock_guard<std::mutex> lock(gMutex);
    gRecord["result"] = result;
    WriteRecord();
    return result;
}

struct LibraryRef {
    std::string folder;
    std::string packagesInfo;
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t voz_startWorkflow(VOZWorkflowInput* input, void** outValue) {
    return Start("voz_startWorkflow", input, nullptr, outValue);
}

__attribute__((visibility("default"))) int32_t voz_startWorkflowWithData(VOZWorkflowInput* input,
                                                                         const char* dataXml,
                                                                         void** outValue) {
    return Start("voz_startWorkflowWithData", input, dataXml ? dataXml : "", outValue);
}

__attribute__((visibility("default"))) void voz_getInstallStatus(char** outText) {
    if (outText == nullptr) return;
    const Json::Value script = LoadScript();
    const Json::Value& status = script["installStatus"];
    if (script.isMember("installStatus") && status.isNull()) return;
    std::string text =
        status.isString() ? status.asString()
                          : "<install_result><status>0</status><ets_params><param name=\"packages\">1</param>"
                            "</ets_params></install_result>";
    *outText = ::strdup(text.c_str());
}

__attribute__((visibility("default"))) void voz_freeString(char** text) {
    if (text == nullptr) return;
    std::free(*text);
    *text = nullptr;
}

__attribute__((visibility("default"))) int voz_createLibraryRef(void** outRef,
                                                                const char* installationFolder) {
    if (outRef == nullptr) return 1;
    *outRef = new LibraryRef{installationFolder ? installationFolder : "", {}};
    return 0;
}

__attribute__((visibility("default"))) int voz_getInstalledPackagesInfo(void* ref, char** outXml) {
    if (ref == nullptr || outXml == nullptr) return 1;
    auto* library = static_cast<LibraryRef*>(ref);
    const Json::Value script = LoadScript();
    const std::string version = script.get("installedVersion", "1.0.0").asString();
    library->packagesInfo =
        "<package_installation_info><installed_package_element><name>OQWX</name><version>" + version +
        "</version></installed_package_element></package_installation_info>";
    *outXml = library->packagesInfo.data();
    return 0;
}

__attribute__((visibility("default"))) void voz_freeLibraryRef(void** ref) {
    if (ref == nullptr) return;
    delete static_cast<LibraryRef*>(*ref);
    *ref = nullptr;
}

}  // extern "C"

static_assert(std::is_same_v<decltype(&voz_startWorkflow), voz_startWorkflow_fn>);
static_assert(std::is_same_v<decltype(&voz_startWorkflowWithData), voz_startWorkflowWithData_fn>);
static_assert(std::is_same_v<decltype(&voz_getInstallStatus), voz_getInstallStatus_fn>);
static_assert(std::is_same_v<decltype(&voz_freeString), voz_freeString_fn>);
static_assert(std::is_same_v<decltype(&voz_createLibraryRef), voz_createLibraryRef_fn>);
static_assert(std::is_same_v<decltype(&voz_getInstalledPackagesInfo), voz_getInstalledPackagesInfo_fn>);
static_assert(std::is_same_v<decltype(&voz_freeLibraryRef), voz_freeLibraryRef_fn>);
