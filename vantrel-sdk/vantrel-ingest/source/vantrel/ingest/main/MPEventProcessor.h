#pragma once
// Multipart events: one event assembled from pieces appended one by one to a multi-part store in
// an instance's "multi_part_events" folder (part and parameter texts encrypted when the
// configuration says so), so that no piece is lost when the process ends. Once an event's closing
// record is stored (or, for an event an earlier run left open, when the store recovers it), its
// records come back in order; the processor merges the parts into one JSON object and hands it to
// the submit callback with the event's submission parameters.
//
// Guarantees:
// - Operations given the all-zero guid do nothing.
// - addPart refuses (invalid_argument, 4) a value that is not JSON, or with an empty key a value
//   that is not an object; nothing is appended then.
// - Parts merge member by member: objects on both sides merge recursively, anything else is
//   replaced; a key is taken literally ("x.y" names one member).
// - Without submission parameters the configuration's submitParams apply.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/homefiles/HeldFolder.h"
#include "vantrel/core/filesystem/Path.h"
#include "vantrel/core/queue/MPFQStore.h"
#include "vantrel/core/queue/QueueSettings.h"
#include "vantrel/core/types/Enumerations.h"
#include "vantrel/core/utils/Guid.h"
#include "vantrel/ingest/event/IngestConfig.h"

namespace vantrel {

class MPEventProcessor {
public:
    using SubmitCallback =
        std::function<void(const char* json, bool batch, bool auth, int validate, const char* payload)>;

    // name "main" over "<root>/<g>/v1/<n>/multi_part_events" becomes "main.multi_part_events.<n>.v1.<g>".
    // With work (the held work folder), the store's folder is reached from it by its name
    // (StoragePaths::storeLevel), never by the path.
    MPEventProcessor(IngestConfigProvider& configProvider, const Path& folder, PurgeCallback storeCallback,
                     std::string name, const lumaris::platform::homefiles::HeldFolder* work = nullptr);
    ~MPEventProcessor();
    MPEventProcessor(const MPEventProcessor&) = delete;
    MPEventProcessor& operator=(const MPEventProcessor&) = delete;

    void begin(const utils::Guid& guid);
    void end(const utils::Guid& guid);
    // flag 1 marks the attribute part written at begin.
    void addPart(const utils::Guid& guid, const std::string& key, const std::string& value, uint64_t flag);
    void submit(const utils::Guid& guid, bool batch, bool auth, int validate);
    bool isEmpty() const;

    // Set both before start.
    void setSubmitCallback(SubmitCallback callback);
    void setOnChange(std::function<void()> onChange);
    void start();

    const std::string& name() const { return name_; }

    // The submission parameters text of (batch, auth, validate).
    static std::string submitParamsText(bool batch, bool auth, int validate);

private:
    struct Entry;

    bool onRecord(const MPRecord::Header& header, std::string payload);
    std::string encrypt(const std::string& text) const;
    std::string decrypt(const std::string& text) const;
    bool encryptionEnabled() const;

    IngestConfigProvider& configProvider_;
    const std::string name_;
    std::string encryptionKey_;
    SubmitCallback submitCallback_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<Entry>> open_;
    std::unique_ptr<MPFQStore> store_;
};

// True for the all-zero guid, which stands for no event.
bool isNullGuid(const utils::Guid& guid);

}  // namespace vantrel
