#include "ui/engagement/LctWorkflowHandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include "analytics/IngestWrapper.h"
#include "foundation/CryptUtils.h"
#include "foundation/FileUtils.h"
#include "foundation/ProcessUtils.h"
#include "foundation/WriteAll.h"
#include "foundation/XmlDocument.h"
#include "platform/homefiles/HeldFolder.h"
#include "platform/homefiles/MadeFolder.h"
#include "platform/process/ProcessTable.h"
#include "ui/ViewMediatorBase.h"
#include "ui/engagement/EngagementHost.h"

namespace {

constexpr const char* kTag = "LctWorkflowHandler";
constexpr const char* kTokenFile = "TAVToken.tmp";
constexpr const char* kConfigFile = "lctConfig.xml";

int64_t NowSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string Join(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// The same file, links and "." or ".." resolved; the text itself when it cannot be resolved.
std::string Canonical(const std::string& path) {
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(path, ec);
    return ec ? path : resolved.string();
}

// Removes the entry at path, never following a link (a link is removed itself).
bool RemoveWithoutFollowing(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    struct stat st {};
    return !ec && ::lstat(path.c_str(), &st) != 0;
}

// Writes content to a new file, 0600, refusing an existing file or a link.
bool WriteNewPrivateFile(const std::string& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0 && oobe::WriteAll(fd, content.data(), content.size());
    ok = ::close(fd) == 0 && ok;
    if (!ok) ::unlink(path.c_str());
    return ok;
}

XmlDocument::Node AppendLog(XmlDocument::Node root, const char* id) {
    XmlDocument::Node log = root.append_child("log");
    log.append_attribute("id") = id;
    return log;
}

void AppendText(XmlDocument::Node parent, const char* name, const char* text) {
    parent.append_child(name).text().set(text);
}

void AppendFolder(XmlDocument::Node log, const char* getfull) {
    XmlDocument::Node folder = log.append_child("folder");
    folder.append_attribute("value") = "TRUE";
    folder.append_attribute("getfull") = getfull;
}

}  // namespace

LctWorkflowHandler::LctWorkflowHandler(EngagementHost& host) : host_(host) {}

LctWorkflowHandler::~LctWorkflowHandler() {
    if (!finished_.load() && toolRunning_.load()) killLaunchedTool();
    waitForCollection();
    deleteTokenFile();
}

void LctWorkflowHandler::log(int level, const std::string& message) {
    host_.log(level, kTag, message);
}

std::string LctWorkflowHandler::errorCode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errorCode_;
}

std::string LctWorkflowHandler::processId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return processId_;
}

std::string LctWorkflowHandler::workFolder() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return workFolder_;
}

void LctWorkflowHandler::waitForCollection() {
    if (collectionThread_.joinable() && collectionThread_.get_id() != std::this_thread::get_id())
        collectionThread_.join();
}

void LctWorkflowHandler::startLctWorkflow(const std::string& errorCode) {
    log(30, "Inside startLctWorkflow, LCT workflow started.");
    // One collection at a time: an earlier one ends first.
    waitForCollection();
    host_.setLogCollectionRunning(true);
    std::string folder = Join(host_.tempLocation(), "LCT");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        errorCode_ = errorCode;
        processId_.clear();
        executable_.clear();
        workFolder_ = folder;
        startTime_ = NowSeconds();
    }
    finished_ = false;

    struct stat st {};
    const bool exists = ::lstat(folder.c_str(), &st) == 0;
    std::string why;
    bool created = false;
    if (host_.tempLocation().empty()) {
        why = "no temporary location";
    } else if (exists && !RemoveWithoutFollowing(folder)) {
        why = "what is at its name could not be removed";
    } else {
        // Made afresh through the held temporary location, owner-only (its mode given through its
        // descriptor).
        created = lumaris::platform::homefiles::MadeFolder::Make(host_.tempLocation(), "LCT", 0700,
                                                                 "the log collection's folder", &why)
                      .ok();
    }
    if (!created) {
        log(50, "Inside startLctWorkflow, could not create the LCT folder: " + why);
        performPostLCtWorkflowActions(kWorkFolderFailed);
        return;
    }

    host_.enableCloseButton();
    if (ViewMediatorBase* view = host_.viewMediator()) view->showLCTProgress();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        startTime_ = NowSeconds();
    }
    try {
        collectionThread_ = std::thread([this] { downloadLCTandCollectLogs(); });
    } catch (const std::system_error&) {
        log(40, "Inside startLctWorkflow, failed to create a new Lct thread.");
        downloadLCTandCollectLogs();
    }
}

void LctWorkflowHandler::downloadLCTandCollectLogs() {
    log(30, "Inside downloadLCTandCollectLogs.");
    std::string executable;
    uint32_t result = downloadLCT(executable);
    if (result == kSuccess) {
        log(30, "Inside downloadLCTandCollectLogs, LCT downloaded.");
        std::string config;
        result = createLCTConfigFile(workFolder(), config);
        if (result == kSuccess) result = launchLCTBinary(executable, config);
    }
    performPostLCtWorkflowActions(result);
}

uint32_t LctWorkflowHandler::downloadLCT(std::string& executable) {
    log(30, "Inside downloadLCT, downloading LCT");
    const std::string folder = workFolder();
    const std::string location = host_.lctLocation();
    if (location.empty() || !host_.downloadAsset(location, folder)) {
        log(50, "Inside downloadLCT, LCT download fails");
        return kDownloadFailed;
    }
    executable = Join(folder, kExecutable);
    struct stat st {};
    if (::lstat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        executable.clear();
        return kExecutableMissing;
    }
    std::string chain;
    std::string anchor;
    if (CryptUtils::GetSignerName(executable, chain, &anchor) != 0) {
        log(50, "Inside downloadLCT, could not get the CANameChain of the LCT " + executable);
        return kSignerUnreadable;
    }
    if (!CryptUtils::CheckSignerName(chain) || !CryptUtils::CheckSignerAnchor(anchor)) {
        log(50, "Inside downloadLCT, LCT validation failed, certificate didnt match to Orvex certificate! "
                "CANameChain: " + chain);
        return kNotMaker;
    }
    log(30, "Inside downloadLCT, LCT validation successful");
    return kSuccess;
}

uint32_t LctWorkflowHandler::createLCTConfigFile(const std::string& folder, std::string& configPath) {
    const std::string tokenPath = Join(folder, kTokenFile);
    if (!WriteNewPrivateFile(tokenPath, host_.accessToken())) {
        log(50, "Inside createLCTConfigFile, could not make TavToken file");
        return kTokenFileFailed;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tokenPath_ = tokenPath;
    }
    log(30, "Inside createLCTConfigFile, token file created");

    XmlDocument document;
    if (!getLCTConfigXml(tokenPath, document)) return kConfigFailed;

    configPath = Join(folder, kConfigFile);
    if (OOBEUtils::CheckPathLinks(configPath, false, false) == OOBEUtils::kLinkCheckIsSymlink &&
        !OOBEUtils::DeleteFile(configPath)) {
        log(50, "Inside createLCTConfigFile, could not delete symlink xml at path = " + configPath);
        return kConfigFailed;
    }
    if (!document.SaveFile(configPath)) {
        log(40, "Inside createLCTConfigFile, could not write xml at path = " + configPath + " ");
        return kConfigFailed;
    }
    log(30, "Inside createLCTConfigFile, configXml file created");
    return kSuccess;
}

bool LctWorkflowHandler::getLCTConfigXml(const std::string& tokenPath, XmlDocument& document) {
    log(30, "Inside getLCTConfigXml.");
    if (!document.LoadString("<logs></logs>")) {
        log(50, "Inside getLCTConfigXml, could not make root node with initWithString");
        return false;
    }
    XmlDocument::Node root;
    if (!document.GetRootElement(root)) {
        log(50, "Inside getLCTConfigXml, not able to retrieve rootnode");
        return false;
    }
    AppendLog(root, "TAV").append_attribute("value") = tokenPath.c_str();

    XmlDocument::Node user = AppendLog(root, "Lumaris");
    AppendText(user, "root_path", "userLogs");
    AppendText(user, "extended_path", "Lumaris/");
    AppendText(user, "destination_folder", "LogCollectorPath_userTemp");
    AppendFolder(user, "TRUE");

    XmlDocument::Node library = AppendLog(root, "Lumaris");
    AppendText(library, "root_path", "LibraryLogs");
    AppendText(library, "extended_path", "Lumaris/");
    AppendText(library, "destination_folder", "LogCollectorPath_systemTemp");
    AppendFolder(library, "TRUE");

    XmlDocument::Node client = AppendLog(root, "ZOLClient.log");
    AppendText(client, "root_path", "userLogs");
    AppendText(client, "destination_folder", "LogCollectorPath_userTemp");
    AppendFolder(client, "FALSE");
    XmlDocument::Node restrict = client.append_child("restrictFiles");
    restrict.append_attribute("value") = "FALSE";
    restrict.append_child("restrictFileNames").append_child("restrictFileName").append_attribute("value") = "ZOL";

    XmlDocument::Node clientFolder = AppendLog(root, "ZOLClientFolder");
    AppendText(clientFolder, "root_path", "userLogs");
    AppendText(clientFolder, "extended_path", "ZOL");
    AppendText(clientFolder, "destination_folder", "LogCollectorPath_userTemp/ZOL/");
    AppendFolder(clientFolder, "TRUE");
    return true;
}

uint32_t LctWorkflowHandler::launchLCTBinary(const std::string& executable, const std::string& configPath) {
    log(30, "Inside launchLCTBinary.");
    if (executable.empty()) {
        log(50, "Inside launchLCTBinary, LctBinary path invalid");
        return kExecutableMissing;
    }
    if (configPath.empty()) {
        log(50, "Inside launchLCTBinary, lctConfigXml  path invalid");
        return kConfigFailed;
    }
    const std::vector<std::string> arguments{"sourceApp=LCA", "hostName=QWDI", "configFile=" + configPath};

    // The very file that is run is checked again now, with the pinned anchor.
    CryptUtils::CheckedCode checked(executable);
    if (!checked.verified()) {
        log(50, "Inside launchLCTBinary, LCT check failed before launch: " + checked.why());
        deleteTokenFile();
        return checked.result() == CryptUtils::CheckedCode::kNoSignerChain ? kSignerUnreadable : kNotMaker;
    }

    {
        std::lock_guard<std::mutex> lock(mutex_);
        executable_ = Canonical(executable);
    }
    toolRunning_ = true;
    try {
        processIdThread_ = std::thread([this] { waitForLCTProcessID(); });
    } catch (const std::system_error&) {
        log(40, "Inside launchLCTBinary, failed to create lctProcessIDThread.");
    }

    uint64_t launchError = 0;
    int64_t exitStatus = 0;
    const bool launched =
        host_.isTestRun()
            ? ProcessUtils::LaunchProcessDeElevated(executable, arguments, launchError, true, exitStatus, false)
            : ProcessUtils::LaunchProcess(executable, arguments, launchError, true, exitStatus, false);
    toolRunning_ = false;
    if (processIdThread_.joinable()) processIdThread_.join();
    // The tool has ended: the token goes.
    deleteTokenFile();
    if (!launched) {
        log(50, "Inside launchLCTBinary, launch failed " + std::to_string(launchError));
        return kLaunchFailed;
    }
    log(30, "Inside launchLCTBinary, LCT launched successfully");
    return static_cast<uint32_t>(exitStatus);
}

namespace {
// The tool this handler launched: at the path it was started from, and this process's child (so not
// another user's copy, nor a process that took the number after the tool was collected).
bool IsLaunchedTool(const lumaris::platform::ProcessEntry& entry, const std::string& launched) {
    return !entry.executable.empty() && Canonical(entry.executable) == launched && entry.parentPid == ::getpid();
}
}  // namespace

bool LctWorkflowHandler::getLCTProcessID() {
    const std::string launched = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        return executable_;
    }();
    std::vector<RunningProcessInfo> list;
    for (const auto& process : ProcessUtils::GetRunningProcesses(list)) {
        // Linux cuts command names to 15 bytes: the executable's file name is whole. Only the tool
        // this handler launched counts.
        if (process.name != kToolName || process.path.empty() || Canonical(process.path) != launched) continue;
        // Another user's copy of the tool is not it: the one launched is this process's child.
        const auto entry = lumaris::platform::ReadProcess(process.pid);
        if (!entry || !IsLaunchedTool(*entry, launched)) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        processId_ = std::to_string(process.pid);
        return true;
    }
    return false;
}

void LctWorkflowHandler::setProcessIdSearch(int attempts, std::chrono::milliseconds pause) {
    std::lock_guard<std::mutex> lock(mutex_);
    processIdAttempts_ = attempts;
    processIdPause_ = pause;
}

void LctWorkflowHandler::waitForLCTProcessID() {
    int attempts = 0;
    std::chrono::milliseconds pause{};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        attempts = processIdAttempts_;
        pause = processIdPause_;
    }
    for (int attempt = 0; attempt < attempts && toolRunning_.load(); ++attempt) {
        if (getLCTProcessID()) {
            log(30, "Inside getLCTProcessID, LCT process ID received.");
            return;
        }
        std::this_thread::sleep_for(pause);
    }
}

bool LctWorkflowHandler::NameHoldsProcessId(const std::string& name, const std::string& pid) {
    if (pid.empty()) return false;
    for (size_t at = name.find(pid); at != std::string::npos; at = name.find(pid, at + 1)) {
        const bool digitBefore = at > 0 && std::isdigit(static_cast<unsigned char>(name[at - 1]));
        const size_t end = at + pid.size();
        const bool digitAfter = end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]));
        if (!digitBefore && !digitAfter) return true;
    }
    return false;
}

uint32_t LctWorkflowHandler::getUploadedLogFileName(std::string& name) {
    log(30, "Inside getUploadedLogFileName.");
    std::string library;
    if (!OOBEUtils::GetConsoleUserLibrary(library)) {
        log(50, "Inside getUploadedLogFileName, not able to get Logs file Dir");
        return kNoArchive;
    }
    const std::string logs = Join(library, "Logs");
    // Made when missing, as the person, through the walk (found there, it is only opened).
    OOBEUtils::CreateDirectory(logs, false);
    const std::string folder = Join(logs, "LCT");
    // Listed through the folder reached once by the walks (in the home as the person).
    std::vector<std::string> entries;
    const auto held = lumaris::platform::homefiles::HeldFolder::Open(folder, {});
    if (held.ok()) {
        for (const std::string& entry : held.List())
            entries.push_back(Join(folder, entry));
    }
    if (entries.empty()) {
        log(50, "Inside getUploadedLogFileName, no Logs file preset in Dir " + folder);
        return kNoArchive;
    }
    const std::string pid = processId();
    if (pid.empty()) {
        if (entries.size() > 1) {
            log(50, "Inside getUploadedLogFileName, process ID unknown and Multiple Logs file present ");
            return kNoArchive;
        }
        std::string entry;
        OOBEUtils::GetLastPathComponent(entries[0], entry);
        const size_t at = entry.find("OrvexLogs");
        if (at == std::string::npos) return kNoArchive;
        name = entry.substr(at);
        return kSuccess;
    }
    for (const auto& path : entries) {
        std::string entry;
        if (!OOBEUtils::GetLastPathComponent(path, entry) || entry.empty()) {
            log(40, "Inside getUploadedLogFileName, not able to get Logs file name");
            continue;
        }
        if (!NameHoldsProcessId(entry, pid)) continue;
        const size_t at = entry.find("OrvexLogs");
        if (at == std::string::npos) {
            log(40, "Inside getUploadedLogFileName, OrvexLogs prefix not present in log file name " + entry);
            continue;
        }
        name = entry.substr(at);
        return kSuccess;
    }
    return kNoArchive;
}

void LctWorkflowHandler::performPostLCtWorkflowActions(uint32_t result) {
    log(30, "Inside performPostLCtWorkflowActions.");
    IngestWrapper::Attributes attributes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        attributes["event.error_code"] = errorCode_;
        attributes["event.count"] = std::to_string(NowSeconds() - startTime_);
    }
    std::string archive;
    bool error = result != kSuccess;
    if (host_.isLogCollectionRunning()) {
        finished_ = true;
        if (ViewMediatorBase* view = host_.viewMediator()) view->showLCTComplete();
        if (result == kSuccess) result = getUploadedLogFileName(archive);
        error = result != kSuccess;
        if (error) attributes["qwi.sub_error_code"] = std::to_string(result);
    } else {
        // The user left the collection before it ended.
        attributes["qwi.sub_error_code"] = "11";
    }
    IngestWrapper::getInstance()->sendEvent("", "Log Collection", error ? "error" : "success", "log", archive,
                                            attributes);
}

void LctWorkflowHandler::deleteTokenFile() {
    std::string path;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        path.swap(tokenPath_);
    }
    if (!path.empty()) ::unlink(path.c_str());
}

void LctWorkflowHandler::killLaunchedTool() {
    std::string launched;
    pid_t known = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        launched = executable_;
        if (!processId_.empty()) known = static_cast<pid_t>(std::stol(processId_));
    }
    if (launched.empty()) return;
    auto isOurs = [&](const lumaris::platform::ProcessEntry& entry) { return IsLaunchedTool(entry, launched); };
    if (known > 0) {
        auto entry = lumaris::platform::ReadProcess(known);
        if (entry && isOurs(*entry)) lumaris::platform::KillProcess(*entry);
        return;
    }
    if (auto table = lumaris::platform::ListProcesses()) {
        for (const auto& entry : *table)
            if (entry.pid != ::getpid() && isOurs(entry)) lumaris::platform::KillProcess(entry);
    }
}
