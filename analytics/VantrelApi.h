#pragma once
// The telemetry SDK's public functions as the installer calls them. SdkVantrelApi implements them
// over the SDK and is the one in force unless another is installed (tests install doubles).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vantrel/core/types/ErrorCategories.h"

namespace analytics {

struct VantrelIngestConfig {
    std::string configGuid;
    int32_t environment = 0;  // 0 prod, 1 stage
    std::string project;
    std::string apiKey;
    int32_t sourceType = 0;      // host
    int32_t sourceCategory = 0;  // DESKTOP
    int32_t consent = 0;         // 0 default, 1 true, 2 false
};

class VantrelApi {
public:
    using Handle = uint64_t;
    using StatusCallback = std::function<void(vantrel_error)>;

    virtual ~VantrelApi() = default;
    virtual vantrel_error setIngestConfig(const VantrelIngestConfig& config) = 0;
    // Starts the ingest instance of the configuration GUID; a non-zero result leaves handle unset.
    virtual vantrel_error ingestStart(const std::string& configGuid, const std::string& commonData,
                                      StatusCallback status, Handle& handle) = 0;
    virtual vantrel_error online() = 0;
    virtual vantrel_error addCommonAttribute(Handle handle, const std::string& key,
                                             const std::string& value) = 0;
    virtual vantrel_error submitEvent(Handle handle, const std::string& json, bool batch, bool auth,
                                      bool validate) = 0;
    // Synchronous: returns once the instance's stores have been posted or given up.
    virtual vantrel_error flush(Handle handle) = 0;
    // Drops the ingest instance object (the SDK's object form ends here).
    virtual void ingestRelease(Handle handle) = 0;
    virtual vantrel_error exit() = 0;

    // The process-wide implementation: the one installed last, else (also after install(nullptr))
    // an SdkVantrelApi. Never null.
    static void install(std::shared_ptr<VantrelApi> api);
    static std::shared_ptr<VantrelApi> installed();
};

}  // namespace analytics
