#include "analytics/WorkflowId.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <mutex>

#include "foundation/FileUtils.h"
#include "foundation/FoundationLog.h"
#include "foundation/StringUtils.h"
#include "platform/folders/SystemFolders.h"

namespace AnalyticsFramework {
namespace {

constexpr size_t kIdLength = 38;
// More than an id and its line ending; a longer file is still read only this far.
constexpr size_t kReadLimit = 64;
constexpr const char* kFolderBelowHome = "/Library/Application Support/Orvex/OOBE";
constexpr const char* kDefaultId = "{WDEFAULT-D7CA-4F31-B4C0-15DB86C98250}";

std::mutex gWorkflowIdMutex;
// The id each file path last handed out in this process, stored or not: a folder that cannot be
// made or a file that cannot be written still gives the same id on every call.
std::map<std::string, std::string>& HandedOut() {
    static auto* ids = new std::map<std::string, std::string>();
    return *ids;
}

const char* FileName(int32_t kind) {
    switch (kind) {
        case kWorkflowId:
            return "temp_pxb_wid";
        case kInstallerWorkflowId:
            return "temp_ins_pxb_wid";
        case kLoggedOutId:
            return "logged_out_guid";
        default:
            return nullptr;
    }
}

// Creates the missing folders (0755) below an existing home through their parents' descriptors;
// below the console user's home no link is followed and the folders made go to that user. A
// missing home (or one that is no folder) is never made, nor anything above it.
bool EnsureFolder(const std::string& home, const std::string& folder) {
    struct stat st {};
    if (home.empty() || ::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return OOBEUtils::MakeUserFolders(folder, 0755);
}

// The first bytes of a regular file, not following a link at the file itself.
bool ReadHead(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buf[kReadLimit];
    size_t got = 0;
    while (ok && got < sizeof buf) {
        ssize_t n = ::read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (ok) out.assign(buf, got);
    return ok;
}

}  // namespace

bool IsBracedGuid(const std::string& text) {
    if (text.size() != kIdLength || text.front() != '{' || text.back() != '}') return false;
    for (size_t i = 1; i + 1 < text.size(); ++i) {
        const size_t at = i - 1;  // position inside the GUID
        const bool dash = at == 8 || at == 13 || at == 18 || at == 23;
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (dash ? c != '-' : !std::isxdigit(c)) return false;
    }
    return true;
}

std::string WorkflowIdFolder() {
    auto home = lumaris::platform::ProcessUserHome();
    return home ? *home + kFolderBelowHome : std::string();
}

std::string GetWorkflowId(int32_t kind, bool reset) {
    const char* name = FileName(kind);
    if (!name) return {};
    std::lock_guard<std::mutex> lock(gWorkflowIdMutex);
    auto home = lumaris::platform::ProcessUserHome();
    const std::string folder = home ? *home + kFolderBelowHome : std::string();
    const bool haveFolder = home && EnsureFolder(*home, folder);
    const std::string path = folder + "/" + name;

    auto& handedOut = HandedOut();
    const bool renew = kind == kInstallerWorkflowId && reset;
    if (renew) handedOut.erase(path);
    if (haveFolder && renew) OOBEUtils::RemoveEntryNoFollow(path);
    if (haveFolder) {
        std::string head;
        if (ReadHead(path, head) && head.size() >= kIdLength) {
            std::string id = head.substr(0, kIdLength);
            if (IsBracedGuid(id)) return handedOut[path] = id;
            OOBEUtils::Report(nullptr, 40, "AnalyticsFramework", "Workflow id file '%s' is not an id; writing a new one",
                              name);
        }
    }

    // The id this process already gave out for the file, else a new one.
    std::string id;
    const auto kept = handedOut.find(path);
    if (kept != handedOut.end()) {
        id = kept->second;
    } else {
        std::string guid;
        id = OOBEUtils::CreateGUID(guid) ? "{" + guid + "}" : kDefaultId;
    }
    if (haveFolder) {
        if (!OOBEUtils::CreateFileWithContentAtPath(path, id)) {
            OOBEUtils::Report(nullptr, 40, "AnalyticsFramework", "Could not write workflow id file '%s'", name);
        }
    }
    return handedOut[path] = id;
}

std::string KeptWorkflowId(int32_t kind) {
    const char* name = FileName(kind);
    if (!name) return {};
    std::lock_guard<std::mutex> lock(gWorkflowIdMutex);
    const std::string path = WorkflowIdFolder() + "/" + name;
    const auto kept = HandedOut().find(path);
    return kept != HandedOut().end() ? kept->second : std::string();
}

std::string StoredWorkflowId(int32_t kind) {
    const char* name = FileName(kind);
    const std::string folder = WorkflowIdFolder();
    if (!name || folder.empty()) return {};
    std::string head;
    if (!ReadHead(folder + "/" + name, head) || head.size() < kIdLength) return {};
    head.resize(kIdLength);
    return IsBracedGuid(head) ? head : std::string();
}

}  // namespace AnalyticsFramework
