#include "vantrel/ingest/main/Inspect.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "vantrel/core/filesystem/StoragePaths.h"
#include "vantrel/core/json/Json.h"
#include "vantrel/core/utils/Crypto.h"
#include "vantrel/ingest/event/EventStore.h"
#include "vantrel/ingest/main/Gzip.h"
#include "vantrel/ingest/session/SessionConfigProvider.h"
#include "vantrel/service/config/ConfigFields.h"
#include "vantrel/service/config/IngestConfig.h"

namespace vantrel::inspect {

namespace {

namespace stdfs = std::filesystem;

// Queue folders whose events the pipelines encrypt.
bool IsEncrypted(const std::string& queue) {
    return queue == "meta_events" || queue == "auth_events" || queue == "anon_events";
}

std::vector<stdfs::path> Children(const stdfs::path& folder, bool numbered) {
    std::vector<stdfs::path> children;
    std::error_code error;
    for (const auto& entry : stdfs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_directory(error) || entry.is_symlink(error)) continue;
        if (numbered && (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)) continue;
        children.push_back(entry.path());
    }
    std::sort(children.begin(), children.end());
    return children;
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

// A private folder, removed with everything in it when the scope ends.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (stdfs::temp_directory_path() / "vantrel-inspect-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code error;
        if (!path_.empty()) stdfs::remove_all(path_, error);
    }
    const stdfs::path& path() const { return path_; }

private:
    stdfs::path path_;
};

StoredQueue ReadStore(const stdfs::path& root, const stdfs::path& folder, const service::config::ingest::Config& c) {
    StoredQueue queue;
    queue.folder = stdfs::relative(folder, root).string();
    const std::string kind = folder.filename().string();
    try {
        ScratchFolder scratch;
        if (scratch.path().empty()) throw std::runtime_error("no scratch folder");
        const stdfs::path copy = scratch.path() / kind;
        stdfs::copy(folder, copy, stdfs::copy_options::recursive);
        const bool invalid = kind.find("invalid") != std::string::npos;
        EventStore store(Path(copy.string()), nullptr,
                         QueueSettings{kind, invalid ? c.invalidEventFileRotationSize : c.eventFileRotationSize,
                                       UINT64_MAX, UINT64_MAX});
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
    const stdfs::path root(storageRoot);
    const auto config = service::config::ingest::defaultConfig();
    for (const auto& guid : Children(root, false))
        for (const auto& work : Children(guid / "v1", true))
            for (const auto& store : Children(work, false))
                if (store.filename().string().ends_with("_events")) queues.push_back(ReadStore(root, store, config));
    return queues;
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
