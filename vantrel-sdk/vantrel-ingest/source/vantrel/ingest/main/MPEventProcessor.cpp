/*
 * Assembles events that arrive in pieces. The public calls write begin, part and submit records to
 * an MPFQStore, the latter two encrypted when the configuration asks for it, and the store hands
 * its records back to onRecord, which folds them into one JSON document per GUID. The table of
 * open events changes only as records come back, not when they are written. A final record passes
 * the finished document and its parameters to the submit callback.
 */
#include "vantrel/ingest/main/MPEventProcessor.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "vantrel/core/json/Json.h"
#include "vantrel/core/types/ErrorCategories.h"
#include "vantrel/core/types/Log.h"
#include "vantrel/core/utils/Crypto.h"
#include "vantrel/ingest/main/Pipeline.h"

namespace vantrel {

using IngestRecord = service::config::ingest::Config;

namespace {

constexpr const char* kModule = "mpeventprocessor";

// The raw sixteen bytes serve as the table key. The length is passed explicitly, so a zero byte
// inside the GUID does not cut the key short.
std::string GuidKey(const std::array<uint8_t, 16>& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Reverses the validate word of submitParamsText: "true" gives 1, "false" gives 0, and every other
// text gives -1, as "default" does.
int ValidateFromText(const std::string& text) {
    if (text == "true") return 1;
    if (text == "false") return 0;
    if (text != "default") triBoolFromString(text);  // logs the warning
    return -1;
}

}  // namespace

// An all-zero GUID names no event: begin, end, addPart and submit return without touching the
// store for it.
bool isNullGuid(const utils::Guid& guid) {
    std::array<uint8_t, 16> bytes{};
    guid.copyOut(bytes.data());
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// State of one open event. The document starts as an empty object so that the first part has
// something to merge into; the parameters are replaced from the configuration when the begin
// record arrives.
struct MPEventProcessor::Entry {
    std::string document = "{}";
    bool batch = false;
    bool auth = false;
    int validate = -1;
};

namespace {

// The store's folder name below the held work folder, reached and removed there by storeLevel.
MPFQFolder ReachedFrom(const lumaris::platform::homefiles::HeldFolder& work, const std::string& name) {
    // Both callbacks share this duplicate, so they do not depend on how long the caller keeps its
    // own held folder.
    auto held = std::make_shared<lumaris::platform::homefiles::HeldFolder>(work.Duplicate());
    MPFQFolder reach;
    reach.open = [held, name](bool create) {
        std::string why;
        const auto folder = ingest::StoragePaths::storeLevel(*held, name, create, &why);
        if (!folder.ok()) {
            if (!why.empty())
                VANTREL_LOG(error, "mpfqs", "Storage folder " << held->path() << "/" << name << " not used: " << why);
            return -1;
        }
        // The local folder ends with this call, so the caller gets a descriptor of its own.
        return ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
    };
    reach.remove = [held, name](int folderFd) {
        // The identity comes from the folder the caller has open, so the removal does not rest on
        // the name alone.
        held->RemoveFolder(name, lumaris::platform::homefiles::IdentityOf(folderFd));
    };
    return reach;
}

}  // namespace

MPEventProcessor::MPEventProcessor(IngestConfigProvider& configProvider, const Path& folder,
                                   PurgeCallback storeCallback, std::string name,
                                   const lumaris::platform::homefiles::HeldFolder* work)
    : configProvider_(configProvider), name_(qualifiedStoreName(std::move(name), folder)) {
    // Passphrase and settings come from one read, so they belong to the same configuration. Both
    // stay fixed for this processor's lifetime, while encryptionEnabled is asked again for each
    // text.
    const auto [passphrase, settings] = configProvider_.read([&](const IngestRecord& c) {
        return std::make_pair(c.encryptionPassphrase, QueueSettings{name_, c.eventFileRotationSize, c.eventFolderSize,
                                                                    c.eventFileRetentionPeriod});
    });
    encryptionKey_ = crypto::sha256(passphrase);
    store_ = work ? std::make_unique<MPFQStore>(folder, ReachedFrom(*work, folder.filename()), std::move(storeCallback),
                                                settings)
                  : std::make_unique<MPFQStore>(folder, std::move(storeCallback), settings);
    store_->setListener([this](const MPRecord::Header& header, std::string payload) {
        return onRecord(header, std::move(payload));
    });
}

MPEventProcessor::~MPEventProcessor() {
    store_.reset();  // its workers stop before the table goes
}

void MPEventProcessor::begin(const utils::Guid& guid) {
    if (isNullGuid(guid)) return;
    store_->begin(guid);
}

void MPEventProcessor::end(const utils::Guid& guid) {
    if (isNullGuid(guid)) return;
    store_->invalidate(guid);
}

void MPEventProcessor::addPart(const utils::Guid& guid, const std::string& key, const std::string& value,
                               uint64_t flag) {
    if (isNullGuid(guid)) return;
    const std::string part = json::makePart(key, value);
    // A key and value that make no part are refused before anything is stored.
    if (part.empty()) throw makeSystemError(errc::invalid_argument);
    store_->addPart(guid, encrypt(part), flag);
}

// Stores the parameters only; the event is handed on later, when onRecord sees its final record.
void MPEventProcessor::submit(const utils::Guid& guid, bool batch, bool auth, int validate) {
    if (isNullGuid(guid)) return;
    store_->submit(guid, encrypt(submitParamsText(batch, auth, validate)));
}

bool MPEventProcessor::isEmpty() const {
    return store_->isEmpty();
}

void MPEventProcessor::setSubmitCallback(SubmitCallback callback) {
    // Assigned without a lock and read the same way in onRecord, so set it before records can be
    // delivered.
    submitCallback_ = std::move(callback);
}

void MPEventProcessor::setOnChange(std::function<void()> onChange) {
    store_->setOnChange(std::move(onChange));
}

void MPEventProcessor::start() {
    store_->start();
}

// For example, batch true, auth false and validate -1 give
// {"submit_param.batch":true,"submit_param.auth":false,"submit_param.validate":"default"}.
std::string MPEventProcessor::submitParamsText(bool batch, bool auth, int validate) {
    const char* validateText = validate == 1 ? "true" : validate == 0 ? "false" : "default";
    return std::string(R"({"submit_param.batch":)") + (batch ? "true" : "false") + R"(,"submit_param.auth":)" +
           (auth ? "true" : "false") + R"(,"submit_param.validate":")" + validateText + R"("})";
}

bool MPEventProcessor::encryptionEnabled() const {
    return configProvider_.read([](const IngestRecord& c) { return c.encryptionEnabled; });
}

std::string MPEventProcessor::encrypt(const std::string& text) const {
    if (!encryptionEnabled()) return text;
    std::string encrypted = crypto::encrypt(encryptionKey_, text);
    // Never store an empty text in place of the part.
    if (encrypted.empty()) throw makeSystemError(errc::unknown);
    return encrypted;
}

std::string MPEventProcessor::decrypt(const std::string& text) const {
    return encryptionEnabled() ? crypto::decrypt(encryptionKey_, text) : text;
}

// The mutex guards only the table, not the entry's fields, so records of one GUID must not be
// handled at the same time. Returns true for skipped records too.
bool MPEventProcessor::onRecord(const MPRecord::Header& header, std::string payload) {
    const std::string key = GuidKey(header.guid);
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lock(mutex_);
        if (auto found = open_.find(key); found != open_.end()) entry = found->second;
        // A repeated begin keeps the entry and the parts already merged.
        if (header.kind == MPRecord::begin && !entry) {
            entry = std::make_shared<Entry>();
            const auto params = configProvider_.read([](const IngestRecord& c) { return c.submitParams; });
            entry->batch = params.batch;
            entry->auth = params.auth;
            entry->validate = static_cast<int>(params.validate);
            open_.emplace(key, entry);
        }
    }
    if (!entry) return true;  // of no event begun in this processor's lifetime
    if (!payload.empty()) payload = decrypt(payload);
    VANTREL_LOG(debug, kModule, "record " << header.describe() << " name=" << name_);
    switch (header.kind) {
        case MPRecord::part:
            // A bad part is left out and the event goes on with its other parts.
            if (json::validJSON(payload)) json::mergeJSON(entry->document, payload);
            else VANTREL_LOG(warn, kModule, "skip part that is not an object name=" << name_);
            break;
        case MPRecord::submit: {
            json::Document params;
            // An unreadable submit record leaves the configured parameters in force; likewise, a
            // field that is absent or of the wrong type keeps its value.
            if (!json::parseObject(params, payload)) break;
            if (auto m = params.FindMember("submit_param.batch"); m != params.MemberEnd() && m->value.IsBool())
                entry->batch = m->value.GetBool();
            if (auto m = params.FindMember("submit_param.auth"); m != params.MemberEnd() && m->value.IsBool())
                entry->auth = m->value.GetBool();
            if (auto m = params.FindMember("submit_param.validate"); m != params.MemberEnd() && m->value.IsString())
                entry->validate = ValidateFromText(m->value.GetString());
            break;
        }
        case MPRecord::final: {
            VANTREL_LOG(info, kModule, "submit multipart event name=" << name_);
            // Called before the mutex is taken, so a slow callback does not hold up other events.
            // The local entry keeps the document's text alive during the call.
            if (submitCallback_)
                submitCallback_(entry->document.c_str(), entry->batch, entry->auth, entry->validate, "");
            std::lock_guard lock(mutex_);
            open_.erase(key);
            break;
        }
        default:
            break;
    }
    return true;
}

}  // namespace vantrel
