#include "analytics/WorkflowId.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "foundation/FileUtils.h"
#include "foundation/FoundationLog.h"
#include "foundation/LogFolder.h"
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

constexpr const char* kFoldersBelowHome[] = {"Library", "Application Support", "Orvex", "OOBE"};

// The id folder, reached one folder at a time from "/" without following a link: not at the home,
// not above it, not below it. With create the missing folders below the home are made (0755, left
// to the process's user); the home itself, or anything above it, never is. -1 (errno set) when
// there is no home or the way is refused.
int OpenIdFolder(bool create) {
    const auto home = lumaris::platform::ProcessUserHome();
    if (!home) {
        errno = ENOENT;
        return -1;
    }
    int fd = oobe::logfolder::OpenFolderNoFollow(*home);
    for (const char* name : kFoldersBelowHome) {
        if (fd < 0) break;
        const int next = create ? oobe::logfolder::OpenOrMakeUserFolder(fd, name, false)
                                : ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int saved = errno;
        ::close(fd);
        errno = saved;
        fd = next;
    }
    return fd;
}

// The first bytes of the regular file name below the folder (not a link, not blocking).
bool ReadHead(int dirFd, const char* name, std::string& out) {
    return oobe::logfolder::ReadSmallFileAt(dirFd, name, kReadLimit, out);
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
    const std::string path = WorkflowIdFolder() + "/" + name;
    const int folder = OpenIdFolder(true);
    if (folder < 0) {
        OOBEUtils::Report(nullptr, 40, "AnalyticsFramework",
                          "Workflow id '%s' is kept for this run only: its folder below the home cannot be reached "
                          "without following a link (%s)",
                          name, std::strerror(errno));
    }

    auto& handedOut = HandedOut();
    const bool renew = kind == kInstallerWorkflowId && reset;
    if (renew) handedOut.erase(path);
    if (folder >= 0 && renew) OOBEUtils::RemoveEntryAtNoFollow(folder, name);
    if (folder >= 0) {
        std::string head;
        if (ReadHead(folder, name, head) && head.size() >= kIdLength) {
            std::string id = head.substr(0, kIdLength);
            if (IsBracedGuid(id)) {
                ::close(folder);
                return handedOut[path] = id;
            }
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
    if (folder >= 0) {
        if (!OOBEUtils::ReplaceFileAt(folder, name, id)) {
            OOBEUtils::Report(nullptr, 40, "AnalyticsFramework",
                              "Could not write workflow id file '%s'; the id is kept for this run only", name);
        }
        ::close(folder);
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
    if (!name) return {};
    const int folder = OpenIdFolder(false);
    if (folder < 0) return {};
    std::string head;
    const bool read = ReadHead(folder, name, head);
    ::close(folder);
    if (!read || head.size() < kIdLength) return {};
    head.resize(kIdLength);
    return IsBracedGuid(head) ? head : std::string();
}

}  // namespace AnalyticsFramework
