#pragma once
// Where the installer's telemetry goes: the ingest key (also the project name), the ingest
// service's hosts and the SDK configuration GUID of each environment.
#include <string>

#include "vantrel/service/ServiceRequests.h"

struct IngestSettings {
    std::string ingestKey = "brondelvix-marquest";
    std::string productionHost = vantrel::service::ingest::kProductionHost;
    std::string stageHost = vantrel::service::ingest::kStageHost;
    std::string productionConfigGuid = "5c1f0e2a-7b3d-4e6a-9f10-2d8c4b7a6e31";
    std::string stageConfigGuid = "a83e6d14-0c52-4b9f-8e27-61f3d5c90b4e";

    const std::string& host(bool stage) const { return stage ? stageHost : productionHost; }
    const std::string& configGuid(bool stage) const { return stage ? stageConfigGuid : productionConfigGuid; }
};
