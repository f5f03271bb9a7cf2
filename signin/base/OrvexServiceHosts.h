#pragma once
// The compiled-in origins of the four services of each environment. Development uses the stage
// identity, delegation and ingest services; log collection has a host in each environment.
// Tests and local runs replace them with the platform profile key "signinServices".

namespace orvex::zol::internal::hosts {

constexpr const char* kStageIdentity = "https://identity-stage.lumaris.orvex.example";
constexpr const char* kProductionIdentity = "https://identity.lumaris.orvex.example";

constexpr const char* kStageDelegation = "https://delegation-stage.lumaris.orvex.example";
constexpr const char* kProductionDelegation = "https://delegation.lumaris.orvex.example";

constexpr const char* kStageIngest = "https://ingest-stage.lumaris.orvex.example";
constexpr const char* kProductionIngest = "https://ingest.lumaris.orvex.example";
constexpr const char* kIngestPath = "/ingest";

constexpr const char* kDevelopmentLogCollection = "https://logs-dev.lumaris.orvex.example";
constexpr const char* kStageLogCollection = "https://logs-stage.lumaris.orvex.example";
constexpr const char* kProductionLogCollection = "https://logs.lumaris.orvex.example";

}  // namespace orvex::zol::internal::hosts
