// The public functions of ingest instances: start, common attributes, events, flush.
#include <shared_mutex>
#include <sstream>

#include "vantrel/core/json/Json.h"
#include "vantrel/ingest/main/IngestInstanceImpl.h"
#include "vantrel/ingest/main/Inspect.h"
#include "vantrel/ingest/session/ApiBoundary.h"
#include "vantrel/ingest/session/SessionImpl.h"
#include "vantrel/vantrel.h"

using namespace vantrel;

namespace {

// The live instance behind the handle; the caller holds the session's instance lock shared.
IngestInstance& liveInstance(SessionImpl& session, vantrel_ingest_handle handle) {
    // The reference is good only while the caller's lock is held, so look up and use the instance
    // under the same lock.
    IngestInstance* instance = session.findIngestInstance(handle);
    if (!instance) throw makeSystemError(errc::ingest_instance_not_found);
    return *instance;
}

}  // namespace

extern "C" {

// The body reports failure by throwing, and api::convert supplies the returned code. The caller's
// handle is written only after creation succeeds; on failure it keeps its old value.
vantrel_error vantrel_ingest_start(const char* configGuid, const char* commonData, vantrel_status_callback status,
                                   vantrel_ingest_handle* instance) {
    return api::convert([&] {
        // Arguments are checked before the session is fetched, so a refused call creates nothing.
        if (!api::isPlainName(configGuid))
            api::reject(errc::invalid_argument, "ingest start for config=" + api::orNull(configGuid));
        if (!instance) api::reject(errc::invalid_argument, "ingest start for pInstance=nullptr");
        api::refuseInsideHostCall("ingest start");
        // A null commonData is allowed and becomes an empty JSON object below; other text must be
        // valid JSON.
        if (commonData && !json::validJSON(commonData))
            api::reject(errc::invalid_json, std::string("ingest start for commonData=") + commonData);
        SessionImpl& session = api::session();
        VANTREL_API_TRACE(trace, "ingest start for config=" << configGuid);
        try {
            *instance = session.createIngestInstance(configGuid, commonData ? commonData : "{}", status,
                                                     &IngestInstanceImpl::create);
        } catch (const std::exception& e) {
            // Only failures of the creation itself are noted here; refused arguments throw before
            // this block. The rethrow keeps the original exception for api::convert.
            inspect::noteStartFailure(e.what());
            throw;
        }
        inspect::noteStartFailure({});
    });
}

vantrel_error vantrel_ingest_addCommonAttribute(vantrel_ingest_handle instance, const char* key, const char* value) {
    return api::convert([&] {
        if (!instance)
            api::reject(errc::invalid_argument, "add common attribute for instance=" +
                                                    [&] {
                                                        std::ostringstream text;
                                                        text << static_cast<const void*>(instance);
                                                        return text.str();
                                                    }());
        // Null and empty are both refused, for the key and for the value, before the instance is
        // looked up.
        if (!key || !*key) api::reject(errc::invalid_argument, "add common attribute for key=" + api::orNull(key));
        if (!value || !*value)
            api::reject(errc::invalid_argument, "add common attribute for value=" + api::orNull(value));
        SessionImpl& session = api::session();
        VANTREL_API_TRACE(trace, "add common attribute for instance=" << static_cast<const void*>(instance)
                                                                      << " key=" << key
                                                                      << " val=" << api::shown(value));
        // Held to the end of the lambda, so the lookup and the call on the instance happen under
        // one lock.
        auto lock = session.lockInstances();
        liveInstance(session, instance).addCommonAttribute(key, value);
    });
}

vantrel_error vantrel_ingest_submitEvent(vantrel_ingest_handle instance, const char* json, int32_t batch,
                                         int32_t auth, vantrel_tribool validate) {
    return api::convert([&] {
        if (!instance) api::reject(errc::invalid_argument, "submitEvent for instance=(nullptr)");
        if (!json) api::reject(errc::invalid_argument, "submitEvent with json=(nullptr)");
        SessionImpl& session = api::session();
        VANTREL_API_TRACE(trace, "submitEvent for instance=" << static_cast<const void*>(instance)
                                                             << " json=" << api::shown(json) << " batch=" << batch
                                                             << " auth=" << auth << " validate=" << validate);
        auto lock = session.lockInstances();
        // Any non-zero batch or auth counts as true, so 2 acts like 1. validate is passed on as it
        // came, since it has more than two values.
        liveInstance(session, instance).submitEvent(json, batch != 0, auth != 0, validate, "{}");
    });
}

// With a callback the flush is queued and its result goes to that callback; without one the call
// blocks and the result becomes the return code.
vantrel_error vantrel_ingest_flush(vantrel_ingest_handle instance, vantrel_flush_callback callback, void* context) {
    return api::convert([&] {
        if (!instance)
            api::reject(errc::invalid_argument, "flush for instance=" + [&] {
                std::ostringstream text;
                text << static_cast<const void*>(instance);
                return text.str();
            }());
        // A flush without a callback waits for the queues on the calling thread. Inside a host
        // callback that thread may be the one the flush depends on, so the call is refused there.
        if (!callback) api::refuseInsideHostCall("flush without a callback");
        SessionImpl& session = api::session();
        VANTREL_API_TRACE(trace, "flush for instance=" << static_cast<const void*>(instance));
        // For a blocking flush this lock is held until the flush has ended; with a callback it is
        // held only while the task is queued.
        auto lock = session.lockInstances();
        liveInstance(session, instance).flush(callback, context);
    });
}

}  // extern "C"
