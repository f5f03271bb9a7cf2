#include "vantrel/ingest/main/Inspect.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/homefiles/HeldFolder.h"
#include "platform/homefiles/MadeFolder.h"

#include "vantrel/core/filesystem/StoragePaths.h"
#include "vantrel/core/json/Json.h"
#include "vantrel/core/utils/Crypto.h"
#include "vantrel/ingest/event/EventStore.h"
#include "vantrel/ingest/event/WorkFolders.h"
#include "vantrel/ingest/main/Gzip.h"
#include "vantrel/ingest/session/SessionConfigProvider.h"
#include "vantrel/service/config/ConfigFields.h"
#include "vantrel/service/config/IngestConfig.h"

namespace vantrel::inspect {

namespace {

namespace homefiles = lumaris::platform::homefiles;

// Queue folders whose events the pipelines encrypt.
bool IsEncrypted(const std::string& queue) {
    return queue == "meta_events" || queue == "auth_events" || queue == "anon_events";
}

// The names in folder that may be a level of the stores, in name order: its folders and its links (a
// link is never followed: it is a store not read, said as such), and with anyKind every other entry
// too; numbered: names of digits only.
std::vector<std::string> Children(const homefiles::HeldFolder& folder, bool numbered, bool anyKind = false) {
    std::vector<std::string> children;
    for (const std::string& name : folder.List()) {
        struct stat st {};
        if (!folder.Stat(name, st) || !(anyKind || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) continue;
        if (numbered && (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)) continue;
        children.push_back(name);
    }
    std::sort(children.begin(), children.end());
    return children;
}

// Why the open of the file name below folder failed with error.
std::string FileRefusal(const homefiles::HeldFolder& folder, const std::string& name, int error) {
    struct stat st {};
    if (folder.Stat(name, st)) {
        if (S_ISLNK(st.st_mode)) return "a link, never followed";
        if (!S_ISREG(st.st_mode)) return "not a regular file";
        if (error == EPERM)
            return "a file of uid " + std::to_string(st.st_uid) + "'s with " + std::to_string(st.st_nlink) +
                   " link(s): only the storage root owner's file with one link is read";
    }
    return std::strerror(error);
}

std::string EventName(const std::string& payload) {
    json::Document document;
    if (!json::parseObject(document, payload)) return "(unreadable)";
    const json::Value* data = &document;
    const auto member = document.FindMember("data");
    if (member != document.MemberEnd() && member->value.IsObject()) data = &member->value;
    std::string name;
    for (const char* key : {"event.workflow", "event.subcategory", "event.type", "event.subtype"}) {
        const auto field = data->FindMember(key);
        if (field == data->MemberEnd() || !field->value.IsString()) continue;
        if (!name.empty()) name += "/";
        name.append(field->value.GetString(), field->value.GetStringLength());
    }
    return name.empty() ? "(unnamed)" : name;
}

// A private folder of this process's user (0700) in the temporary folder (TMPDIR, else /tmp), made
// and removed as MadeFolder does (only a temporary folder none but its owner may write, or a sticky
// one; removed through its held descriptor, never by name), removed with what is in it when the scope
// ends.
class ScratchFolder {
public:
    ScratchFolder() {
        const char* tmp = ::getenv("TMPDIR");
        const std::string temporary = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
        for (int tries = 0; tries < 8; ++tries) {
            unsigned char bytes[6];
            if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) break;
            std::string name = "vantrel-inspect-";
            for (unsigned char b : bytes)
                name += "0123456789abcdef"[b >> 4], name += "0123456789abcdef"[b & 15];
            why_.clear();
            made_ = homefiles::MadeFolder::Make(temporary, name, 0700, "an event store's copy", &why_);
            if (made_.ok() || errno != EEXIST) break;
        }
        if (made_.ok())
            held_ = homefiles::HeldFolder::Adopt(::fcntl(made_.fd(), F_DUPFD_CLOEXEC, 0), {}, made_.path());
        if (made_.ok() && !held_.ok())
            why_ = std::string("the folder made cannot be held: ") + std::strerror(errno);
    }
    ~ScratchFolder() {
        if (made_.ok()) made_.RemoveWithContents();
    }
    bool ok() const { return made_.ok() && held_.ok(); }
    const std::string& why() const { return why_; }
    const homefiles::HeldFolder& held() const { return held_; }
    const std::string& path() const { return made_.path(); }

private:
    homefiles::MadeFolder made_;
    homefiles::HeldFolder held_;
    std::string why_;
};

// Copies the regular files of the store (its manifest and part files) into a folder kind made in
// scratch, through descriptors only: each opened below the held store without a link, taken only as
// a regular file with one link of the store's owner; at most maxFiles files and maxBytes bytes in
// all. Throws with the reason when something is refused or too large.
void CopyStore(const homefiles::HeldFolder& store, const homefiles::HeldFolder& scratch,
               const std::string& kind, uint64_t maxFiles, uint64_t maxBytes) {
    const int madeFd = scratch.OpenFolder(kind, true, 0700);
    if (madeFd < 0)
        throw std::runtime_error("the copy's folder cannot be made: " + std::string(std::strerror(errno)));
    const auto copy = homefiles::HeldFolder::Adopt(madeFd, scratch.person(), scratch.path() + "/" + kind);
    uint64_t files = 0, bytes = 0;
    std::vector<char> buffer(1 << 20);
    for (const std::string& name : store.List()) {
        if (++files > maxFiles) throw std::runtime_error("more than " + std::to_string(maxFiles) + " files");
        const int in = store.OpenFile(name, O_RDONLY);
        if (in < 0 && errno == ENOENT) continue;  // gone since the listing: a store being written
        if (in < 0) throw std::runtime_error(name + " is not read: " + FileRefusal(store, name, errno));
        const int out = copy.OpenFile(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (out < 0) {
            const int error = errno;
            ::close(in);
            throw std::runtime_error(name + " cannot be copied: " + std::strerror(error));
        }
        std::string failure;
        for (;;) {
            const ssize_t got = ::read(in, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) failure = name + " is not read: " + std::strerror(errno);
            if (got <= 0) break;
            bytes += static_cast<uint64_t>(got);
            if (bytes > maxBytes) {
                failure = "more than " + std::to_string(maxBytes) + " bytes";
                break;
            }
            for (ssize_t done = 0; done < got && failure.empty();) {
                const ssize_t put = ::write(out, buffer.data() + done, static_cast<size_t>(got - done));
                if (put < 0 && errno == EINTR) continue;
                if (put <= 0)
                    failure = name + " cannot be copied: " + std::strerror(put < 0 ? errno : ENOSPC);
                else
                    done += put;
            }
            if (!failure.empty()) break;
        }
        ::close(in);
        ::close(out);
        if (!failure.empty()) throw std::runtime_error(failure);
    }
}

StoredQueue ReadStore(const homefiles::HeldFolder& folder, const std::string& relative,
                      const std::string& kind, const service::config::ingest::Config& c) {
    StoredQueue queue;
    queue.folder = relative;
    try {
        const bool invalid = kind.find("invalid") != std::string::npos;
        const uint64_t rotation = invalid ? c.invalidEventFileRotationSize : c.eventFileRotationSize;
        const uint64_t budget = invalid ? c.invalidEventFolderSize : c.eventFolderSize;
        ScratchFolder scratch;
        if (!scratch.ok()) throw std::runtime_error("no scratch folder: " + scratch.why());
        // As many part files as the store keeps before it wipes them, and their bytes, with room for
        // the manifest and a part being written.
        CopyStore(folder, scratch.held(), kind, budget * 10 / std::max<uint64_t>(rotation, 1) + 16,
                  budget + 4 * rotation);
        EventStore store(Path(scratch.path() + "/" + kind), nullptr,
                         QueueSettings{kind, rotation, UINT64_MAX, UINT64_MAX});
        const std::string key = crypto::sha256(c.encryptionPassphrase);
        const bool encrypted = c.encryptionEnabled && IsEncrypted(kind);
        // peek reads from one part file at a time; popping the copy reaches the next.
        while (store.size() > 0) {
            const auto events = store.peek(store.size());
            if (events.empty()) break;
            for (const auto& text : events)
                queue.names.push_back(EventName(encrypted ? crypto::decrypt(key, text) : text));
            store.pop(events.size());
        }
        queue.events = queue.names.size();
    } catch (const std::exception& e) {
        queue.names.clear();
        queue.events = 0;
        queue.error = e.what();
    }
    return queue;
}

}  // namespace

std::vector<StoredQueue> storedEvents(const std::string& storageRoot) {
    std::vector<StoredQueue> queues;
    // The root reached once by the walks (a link on the way only root's or this user's; a folder of
    // another user's worked in as that user), every level below it opened through the one above.
    std::string why;
    const auto root = homefiles::HeldFolder::Open(storageRoot, {}, &why);
    if (!root.ok()) {
        const int error = errno;
        if (error != ENOENT)
            queues.push_back(StoredQueue{".", 0, {}, why.empty() ? std::string(std::strerror(error)) : why});
        return queues;
    }
    // Each level as the writer takes it; one that cannot be opened (other than missing) is said as a
    // store not read.
    auto below = [&queues](const homefiles::HeldFolder& folder, const std::string& name,
                           const std::string& shown) {
        std::string why;
        auto held = ingest::StoragePaths::storeLevel(folder, name, false, &why);
        if (!held.ok() && !why.empty()) queues.push_back(StoredQueue{shown, 0, {}, why});
        return held;
    };
    const auto config = service::config::ingest::defaultConfig();
    for (const auto& guid : Children(root, false)) {
        const auto guidFolder = below(root, guid, guid);
        if (!guidFolder.ok()) continue;
        const auto v1 = below(guidFolder, "v1", guid + "/v1");
        if (!v1.ok()) continue;
        for (const auto& work : Children(v1, true)) {
            const std::string workName = guid + "/v1/" + work;
            const auto workFolder = below(v1, work, workName);
            if (!workFolder.ok()) continue;
            for (const auto& kind : Children(workFolder, false, true)) {
                if (!kind.ends_with("_events")) continue;
                const auto store = below(workFolder, kind, workName + "/" + kind);
                if (store.ok()) queues.push_back(ReadStore(store, workName + "/" + kind, kind, config));
            }
        }
    }
    return queues;
}

namespace {

std::mutex noteMutex;
std::map<std::string, KeptAtEnd> keptNotes;
std::string startNote;

}  // namespace

KeptAtEnd keptAtEnd(const std::string& configGuid) {
    std::lock_guard lock(noteMutex);
    const auto found = keptNotes.find(configGuid);
    return found == keptNotes.end() ? KeptAtEnd{} : found->second;
}

void noteKeptAtEnd(const std::string& configGuid, uint64_t events, uint64_t meta) {
    std::lock_guard lock(noteMutex);
    keptNotes[configGuid] = KeptAtEnd{events, meta, true};
}

std::string startFailure() {
    std::lock_guard lock(noteMutex);
    return startNote;
}

void noteStartFailure(const std::string& why) {
    std::lock_guard lock(noteMutex);
    startNote = why;
}

std::string storageRoot() { return StoragePaths::root(false).string(); }

std::string logFolder() { return StoragePaths::logRoot(false).string(); }

std::string configText() {
    std::ostringstream text;
    text << "[ingest]\n";
    for (const auto& [key, value] : service::config::fieldsOf(service::config::ingest::defaultConfig()))
        text << key << "=" << value << "\n";
    text << "[session]\n";
    for (const auto& [key, value] : service::config::fieldsOf(loadSessionConfig())) text << key << "=" << value << "\n";
    return text.str();
}

std::string gzip(const std::string& body) {
    std::string output;
    gzipCompress(GzipOptions{}, output, body.data(), body.size());
    return output;
}

}  // namespace vantrel::inspect
