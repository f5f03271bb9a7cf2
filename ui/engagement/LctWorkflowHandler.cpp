/*
 * Runs one log collection: makes an owner-only folder under the temporary location, downloads the
 * collector tool into it, checks its signer, writes a token file and an XML configuration, runs
 * the tool and reports the outcome as an analytics event. startLctWorkflow hands the work to
 * collectionThread_; during the launch processIdThread_ looks for the tool's process id, which
 * later selects the archive's name. mutex_ guards the strings, identities and folder handles the
 * threads share. A new collection waits for the earlier one, and the destructor stops a running
 * tool, waits, then removes token and folder.
 */
#include "ui/engagement/LctWorkflowHandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <sstream>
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
#include "platform/homefiles/ShownPath.h"
#include "platform/process/ProcessTable.h"
#include "ui/ViewMediatorBase.h"
#include "ui/engagement/EngagementHost.h"

namespace {

using lumaris::platform::homefiles::FileIdentity;
using lumaris::platform::homefiles::HeldFolder;
using lumaris::platform::homefiles::MadeFolder;

constexpr const char* kTag = "LctWorkflowHandler";
constexpr const char* kTokenFile = "TAVToken.tmp";
constexpr const char* kConfigFile = "lctConfig.xml";
constexpr const char* kWorkFolderName = "LCT";

int64_t NowSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string Join(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// Writes content to the new file name in folder, exactly 0600, refusing an existing file or a link;
// identity receives the file made. A file that could not be written whole is removed again.
bool WriteNewPrivateFile(const HeldFolder& folder, const char* name, const std::string& content,
                         FileIdentity& identity) {
    const int fd = folder.OpenFile(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return false;
    identity = lumaris::platform::homefiles::IdentityOf(fd);
    bool ok = identity.known && oobe::WriteAll(fd, content.data(), content.size());
    // close stands on the left so that it runs whatever ok holds; a failing close counts as a
    // failed write.
    ok = ::close(fd) == 0 && ok;
    if (!ok && identity.known) folder.RemoveFile(name, &identity);
    return ok;
}

// The device and inode of the executable the process pid runs (its file, even when removed since).
FileIdentity ExecutableOf(pid_t pid) {
    struct stat st {};
    // stat follows the /proc link to the file itself. When it fails, for instance because the
    // process has ended, the identity returned is unknown and SameFile never matches it.
    if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &st) != 0) return {};
    return lumaris::platform::homefiles::IdentityOf(st);
}

bool SameFile(const FileIdentity& a, const FileIdentity& b) {
    // Both must be known; otherwise two failed lookups could compare as the same file.
    return a.known && b.known && a.device == b.device && a.inode == b.inode;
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
    // The tool is stopped first so that the wait below does not last until the tool ends by
    // itself. Token and folder go only after the wait, when the collection thread no longer uses
    // them.
    if (!finished_.load() && toolRunning_.load()) killLaunchedTool();
    waitForCollection();
    deleteTokenFile();
    std::string why;
    if (!removeWorkFolder(&why)) log(40, "The LCT folder stays: " + why);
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

std::shared_ptr<const HeldFolder> LctWorkflowHandler::heldWorkFolder() const {
    // The returned pointer keeps the held folder alive for its user even after removeWorkFolder
    // has reset held_.
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

// Success sets held_ and work_ together: work_ owns the folder and its removal, held_ gives access
// to the files in it. On failure why says what went wrong and no new folder is held.
bool LctWorkflowHandler::makeWorkFolder(const std::string& temporaryFolder, std::string& why) {
    // Only the folder an earlier collection of this handler made goes, with what it holds.
    if (!removeWorkFolder(&why)) {
        why = "the folder an earlier collection made stays: " + why;
        return false;
    }
    // Made afresh through the held temporary location, owner-only (its mode given through its
    // descriptor); whatever else is at its name was not made here and is left as it is.
    MadeFolder made =
        MadeFolder::Make(temporaryFolder, kWorkFolderName, 0700, "the log collection's folder", &why);
    if (!made.ok()) {
        // Depends on errno still being the one Make left, so nothing that may change errno belongs
        // between the two.
        if (errno == EEXIST)
            why = lumaris::platform::homefiles::ShownPath(Join(temporaryFolder, kWorkFolderName)) +
                  " is there already and this run did not make it: it is left as it is";
        return false;
    }
    // Gives held_ a descriptor of its own, apart from the one in made. F_DUPFD_CLOEXEC with 3
    // keeps it clear of the standard streams and closes it in programs this process starts.
    const int fd = ::fcntl(made.fd(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) {
        // The text is built before made.Remove(), which may change errno.
        why = std::string("cannot hold the folder made: ") + std::strerror(errno);
        made.Remove();
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = std::make_shared<const HeldFolder>(HeldFolder::Adopt(fd, std::nullopt, made.path()));
    work_ = std::make_unique<MadeFolder>(std::move(made));
    return true;
}

// The folder is taken out of work_ under the lock and deleted outside it, so the getters are not
// blocked by a long removal. held_ is reset in either case, so heldWorkFolder gives null from here
// until a new folder is made. Having no folder counts as success.
bool LctWorkflowHandler::removeWorkFolder(std::string* why) {
    std::unique_ptr<MadeFolder> work;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        work.swap(work_);
        held_.reset();
    }
    if (!work || work->RemoveWithContents(why)) return true;
    // Kept: a later collection tries again.
    std::lock_guard<std::mutex> lock(mutex_);
    work_ = std::move(work);
    return false;
}

void LctWorkflowHandler::waitForCollection() {
    // Not joinable means never started or already joined. A thread that joined itself would get a
    // std::system_error, hence the comparison of ids.
    if (collectionThread_.joinable() && collectionThread_.get_id() != std::this_thread::get_id())
        collectionThread_.join();
}

void LctWorkflowHandler::startLctWorkflow(const std::string& errorCode) {
    log(30, "Inside startLctWorkflow, LCT workflow started.");
    // One collection at a time: an earlier one ends first.
    waitForCollection();
    // Set before the first step that can fail: performPostLCtWorkflowActions takes a cleared flag
    // to mean that the user has left.
    host_.setLogCollectionRunning(true);
    const std::string temporaryFolder = host_.tempLocation();
    {
        // Clears what the previous run left: an old process id could make getUploadedLogFileName
        // pick the old archive, and an old identity would belong to a tool no longer in use.
        std::lock_guard<std::mutex> lock(mutex_);
        errorCode_ = errorCode;
        processId_.clear();
        launched_ = {};
        workFolder_ = Join(temporaryFolder, kWorkFolderName);
        startTime_ = NowSeconds();
    }
    finished_ = false;

    std::string why;
    bool created = false;
    if (temporaryFolder.empty())
        why = "no temporary location";
    else
        created = makeWorkFolder(temporaryFolder, why);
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
        // The wait at the top has joined the earlier thread; assigning to a std::thread that is
        // still joinable would terminate the program.
        collectionThread_ = std::thread([this] { downloadLCTandCollectLogs(); });
    } catch (const std::system_error&) {
        log(40, "Inside startLctWorkflow, failed to create a new Lct thread.");
        // Without a thread the whole collection runs on the calling thread, so startLctWorkflow
        // returns only when it has ended.
        downloadLCTandCollectLogs();
    }
}

void LctWorkflowHandler::downloadLCTandCollectLogs() {
    log(30, "Inside downloadLCTandCollectLogs.");
    std::string executable;
    // The steps hand on one result: the first code other than kSuccess skips the remaining steps
    // and becomes the reported one. Success and failure alike end in
    // performPostLCtWorkflowActions.
    uint32_t result = downloadLCT(executable);
    if (result == kSuccess) {
        log(30, "Inside downloadLCTandCollectLogs, LCT downloaded.");
        std::string config;
        result = createLCTConfigFile(config);
        if (result == kSuccess) result = launchLCTBinary(executable, config);
    }
    performPostLCtWorkflowActions(result);
}

uint32_t LctWorkflowHandler::downloadLCT(std::string& executable) {
    log(30, "Inside downloadLCT, downloading LCT");
    const std::string folder = workFolder();
    const auto held = heldWorkFolder();
    const std::string location = host_.lctLocation();
    if (!held || location.empty() || !host_.downloadAsset(location, folder)) {
        log(50, "Inside downloadLCT, LCT download fails");
        return kDownloadFailed;
    }
    // The download and the tool go by the folder's path: it must still name the folder made.
    bool atItsName = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        atItsName = work_ && work_->AtItsName();
    }
    if (!atItsName) {
        log(50, "Inside downloadLCT, " + lumaris::platform::homefiles::ShownPath(folder) +
                    " is no longer the folder made for the LCT: it is not used");
        return kExecutableMissing;
    }
    executable = Join(folder, kExecutable);
    struct stat st {};
    // Looked up through the held folder, not by path, and only a regular file is accepted; a
    // folder of that name counts as missing.
    if (!held->Stat(kExecutable, st) || !S_ISREG(st.st_mode)) {
        executable.clear();
        return kExecutableMissing;
    }
    std::string chain;
    std::string anchor;
    if (CryptUtils::GetSignerName(executable, chain, &anchor) != 0) {
        log(50, "Inside downloadLCT, could not get the CANameChain of the LCT " + executable);
        return kSignerUnreadable;
    }
    // Reading the signature and matching it are told apart: no readable chain gives
    // kSignerUnreadable, while a chain whose name or anchor does not match gives kNotMaker. Both
    // the name and the anchor must match.
    if (!CryptUtils::CheckSignerName(chain) || !CryptUtils::CheckSignerAnchor(anchor)) {
        log(50, "Inside downloadLCT, LCT validation failed, certificate didnt match to Orvex certificate! "
                "CANameChain: " + chain);
        return kNotMaker;
    }
    log(30, "Inside downloadLCT, LCT validation successful");
    return kSuccess;
}

uint32_t LctWorkflowHandler::createLCTConfigFile(std::string& configPath) {
    const std::string folder = workFolder();
    const auto held = heldWorkFolder();
    const std::string tokenPath = Join(folder, kTokenFile);
    FileIdentity token;
    if (!held || !WriteNewPrivateFile(*held, kTokenFile, host_.accessToken(), token)) {
        log(50, "Inside createLCTConfigFile, could not make TavToken file");
        return kTokenFileFailed;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Kept so that deleteTokenFile can remove this very file later. Sharing the held folder
        // keeps it usable for that even after removeWorkFolder has reset held_.
        tokenFolder_ = held;
        token_ = token;
    }
    log(30, "Inside createLCTConfigFile, token file created");

    XmlDocument document;
    if (!getLCTConfigXml(tokenPath, document)) return kConfigFailed;

    configPath = Join(folder, kConfigFile);
    // Written as XmlDocument::SaveFile writes, to a new file renamed to its name in the held folder: a
    // link there is replaced, never followed.
    XmlDocument::Node root;
    std::ostringstream text;
    text << "<?xml version=\"1.0\"?>\n";
    if (document.GetRootElement(root)) root.print(text, "\t", pugi::format_indent, pugi::encoding_utf8);
    // root stays null when the document has no root element; the test then prevents a file holding
    // only the XML declaration.
    if (!root || !OOBEUtils::ReplaceFileAt(held->fd(), kConfigFile, text.str())) {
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
    // The value is the path of the token file, not the token, so the token itself does not enter
    // the configuration.
    AppendLog(root, "TAV").append_attribute("value") = tokenPath.c_str();

    // Two entries carry the id "Lumaris"; they differ in root_path, userLogs here and LibraryLogs
    // below, and in their destination folder.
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

// Returns the tool's own exit status when it ran, otherwise one of the handler's codes. The launch
// call returns only after the tool has ended, which is why the search for its process id needs a
// second thread.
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
        // The later deleteTokenFile is not reached on this path, so the token goes here.
        deleteTokenFile();
        return checked.result() == CryptUtils::CheckedCode::kNoSignerChain ? kSignerUnreadable : kNotMaker;
    }

    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taken from the descriptor that was checked, not from the path, and stored before the
        // search starts: getLCTProcessID finds nothing while it is unknown.
        launched_ = lumaris::platform::homefiles::IdentityOf(checked.descriptor());
    }
    toolRunning_ = true;
    try {
        // The search is optional: if the thread cannot be created, processId_ stays empty and
        // getUploadedLogFileName accepts a single entry instead.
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
    // Cleared before the join so that the search ends after at most the current attempt and pause
    // instead of using up its attempts.
    toolRunning_ = false;
    if (processIdThread_.joinable()) processIdThread_.join();
    // The tool has ended: the token goes.
    deleteTokenFile();
    if (!launched) {
        log(50, "Inside launchLCTBinary, launch failed " + std::to_string(launchError));
        return kLaunchFailed;
    }
    log(30, "Inside launchLCTBinary, LCT launched successfully");
    // The cast keeps the low 32 bits, so a status of -1 is reported as 4294967295.
    return static_cast<uint32_t>(exitStatus);
}

namespace {
// The tool this handler launched: this process's child (so not another user's copy, nor a process that
// took the number after the tool was collected) running the very file that was checked (by device and
// inode, not by a path: not a copy elsewhere, nor this process's own image before the tool replaced it).
bool IsLaunchedTool(const lumaris::platform::ProcessEntry& entry, const FileIdentity& launched) {
    return entry.parentPid == ::getpid() && SameFile(ExecutableOf(entry.pid), launched);
}
}  // namespace

bool LctWorkflowHandler::getLCTProcessID() {
    const FileIdentity launched = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        return launched_;
    }();
    if (!launched.known) return false;
    const auto table = lumaris::platform::ListProcesses();
    if (!table) return false;
    for (const auto& entry : *table) {
        if (!IsLaunchedTool(entry, launched)) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        processId_ = std::to_string(entry.pid);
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
    // Ends on a match, when the attempts are used up or when the tool has ended. With 10 attempts
    // and a pause of 100 ms, for instance, it sleeps for about a second in all at most.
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
    // A match counts only when no digit touches it. For pid "123" and the name "log_1234_123.zip"
    // the hit at 4 is refused because "4" follows, and the next one at 9 stands between "_" and
    // "." and is accepted. Resuming at at + 1 also finds overlapping hits.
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
    // The folder the archives are looked for in; it only shares its name with the working folder.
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
    // Without a process id nothing tells several entries apart, so only a folder with exactly one
    // entry is accepted.
    if (pid.empty()) {
        if (entries.size() > 1) {
            log(50, "Inside getUploadedLogFileName, process ID unknown and Multiple Logs file present ");
            return kNoArchive;
        }
        std::string entry;
        OOBEUtils::GetLastPathComponent(entries[0], entry);
        const size_t at = entry.find("OrvexLogs");
        if (at == std::string::npos) return kNoArchive;
        // Whatever precedes the marker is cut off: "7_OrvexLogs_a.zip" gives "OrvexLogs_a.zip".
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
    // With a cleared flag the page is not told anything and the archive is not looked up: error or
    // success then follows the incoming result alone, with the fixed sub-code "11".
    if (host_.isLogCollectionRunning()) {
        finished_ = true;
        if (ViewMediatorBase* view = host_.viewMediator()) view->showLCTComplete();
        // A run that succeeded can still turn into an error here, when no matching archive is
        // found.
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

// Swapping the folder out under the lock leaves null behind, so a second call, such as the
// destructor's after a normal run, does nothing.
void LctWorkflowHandler::deleteTokenFile() {
    std::shared_ptr<const HeldFolder> folder;
    FileIdentity token;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        folder.swap(tokenFolder_);
        token = token_;
        token_ = {};
    }
    // That very file, through the folder it was made in.
    if (folder) folder->RemoveFile(kTokenFile, &token);
}

void LctWorkflowHandler::killLaunchedTool() {
    FileIdentity launched;
    pid_t known = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        launched = launched_;
        if (!processId_.empty()) known = static_cast<pid_t>(std::stol(processId_));
    }
    if (!launched.known) return;
    auto isOurs = [&](const lumaris::platform::ProcessEntry& entry) { return IsLaunchedTool(entry, launched); };
    if (known > 0) {
        // The number may have passed to another process since it was found, so the entry is read
        // anew and checked before the kill. A known id is never followed by the search of the
        // whole list.
        auto entry = lumaris::platform::ReadProcess(known);
        if (entry && isOurs(*entry)) lumaris::platform::KillProcess(*entry);
        return;
    }
    // Reached only when no id has been stored yet: each child that runs the checked file is then
    // stopped.
    if (auto table = lumaris::platform::ListProcesses()) {
        for (const auto& entry : *table)
            if (entry.pid != ::getpid() && isOurs(entry)) lumaris::platform::KillProcess(entry);
    }
}
