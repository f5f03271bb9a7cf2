#pragma once
// What the session and the public functions ask of the ingest instance of one configuration GUID.
// The instance's address is its handle.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "vantrel/core/types/Enumerations.h"
#include "vantrel/core/types/ErrorCategories.h"
#include "vantrel/ingest/event/MetaEvent.h"
#include "vantrel/service/TavProfile.h"

namespace vantrel {

enum class State : int32_t;

class IngestInstance {
public:
    // (instance, code, context) after an asynchronous flush.
    using FlushCallback = void (*)(void*, vantrel_error, void*);
    // The host's status reports (25, 26, 27 after every state update; identity-service failures).
    using StatusCallback = void (*)(vantrel_error);
    using StringMap = std::unordered_map<std::string, std::string>;

    virtual ~IngestInstance() = default;
    virtual void addCommonAttribute(const char* key, const char* value) = 0;
    virtual void removeCommonAttribute(const char* key) = 0;
    virtual void submitEvent(const char* json, bool batch, bool auth, int validate, const char* payload) = 0;
    // Without a callback: synchronous, throws the error. With one: returns at once.
    virtual void flush(FlushCallback callback, void* context) = 0;
    virtual std::string getConfigGuid() = 0;
    virtual void updateTavData(std::shared_ptr<service::tav::Profile> profile) = 0;
    virtual void updateState() = 0;
    virtual void changeState(State state, State authState) = 0;
    virtual void setSessionGuid(std::string guid) = 0;
    virtual void setZolData(StringMap data) = 0;
    virtual void logMetaEvent(MetaEvent event) = 0;
    virtual void reportError(vantrel_error error) = 0;
    virtual Consent getConsent() = 0;
    virtual Environment getEnvironment() = 0;
    virtual void beginMultipartEvent(uint8_t* guid) = 0;
    virtual void endMultipartEvent(const uint8_t* guid) = 0;
    virtual void submitMultipartEvent(const uint8_t* guid, bool batch, bool auth, TriBool validate) = 0;
    virtual void addMultipartEventPart(const uint8_t* guid, const char* key, const char* value) = 0;
    // The session is ending: start no further post, so that running calls end with their current
    // request. Callable from any thread, also while a flush runs.
    virtual void stopPosting() {}
};

}  // namespace vantrel
