#pragma once
// VantrelApi over the telemetry SDK's public functions, the one the installer uses. Each started
// instance is kept as a vantrel::Ingest until ingestRelease. The SDK's status reports carry no
// instance, so each reaches the status callback of every instance started here and not released.
#include <map>
#include <memory>
#include <mutex>

#include "analytics/VantrelApi.h"

namespace vantrel {
class Ingest;
}

namespace analytics {

class SdkVantrelApi : public VantrelApi {
public:
    SdkVantrelApi();
    ~SdkVantrelApi() override;

    vantrel_error setIngestConfig(const VantrelIngestConfig& config) override;
    // A start the SDK refuses returns its code; other failures are thrown.
    vantrel_error ingestStart(const std::string& configGuid, const std::string& commonData, StatusCallback status,
                              Handle& handle) override;
    vantrel_error online() override;
    vantrel_error addCommonAttribute(Handle handle, const std::string& key, const std::string& value) override;
    vantrel_error submitEvent(Handle handle, const std::string& json, bool batch, bool auth, bool validate) override;
    vantrel_error flush(Handle handle) override;
    void ingestRelease(Handle handle) override;
    vantrel_error exit() override;

private:
    std::mutex mutex_;
    std::map<Handle, std::unique_ptr<vantrel::Ingest>> instances_;
    struct Registration {
        uint64_t number = 0;
        std::shared_ptr<StatusCallback> callback;
    };
    std::map<Handle, Registration> callbacks_;
};

}  // namespace analytics
