#pragma once
// The ingest configuration of one configuration GUID. A record is filled from a JSON document by
// overwriteWith: members are applied as they are read, unknown members and values of another
// type are ignored, only non-negative integers reach numbers, and a parse error keeps what was
// applied before it (logged, never thrown). The built-in document is the only source of the
// reserved settings; defaultConfig copies the record parsed from it once per process.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/regex_fwd.hpp>

#include "vantrel/core/types/Enumerations.h"

namespace vantrel::service::config::ingest {

// One rule of the validation section. The compiled pattern is shared between copies; a rule
// without a pattern accepts any value.
struct ValidationRule {
    ValidationRule() = default;
    // Compiles the pattern (Perl syntax); throws boost::regex_error for a bad one.
    ValidationRule(bool required, const std::string& pattern, std::string defaultValue);

    bool required = false;
    std::shared_ptr<const boost::regex> pattern;
    std::string defaultValue;
};

using ValidationRules = std::unordered_map<std::string, ValidationRule>;

struct ValidationSettings {
    bool flag = true;
    ValidationRules rules;
};

struct SubmitParams {
    bool batch = false;
    bool auth = false;
    TriBool validate = TriBool::Default;
};

struct HeartbeatSettings {
    bool enabled = false;
    std::string urn;
    uint64_t interval = 0;  // ms
};

struct ProfilerSettings {
    uint64_t cpuSampleInterval = 0;  // ms
    uint64_t cpuSampleCount = 0;
    uint64_t memorySampleInterval = 0;  // ms
    uint64_t memorySampleCount = 0;
};

// Where a configuration would come from, and how long it holds.
struct ServiceSettings {
    std::string urn;
    uint64_t ttl = 0;  // ms
};

struct Config {
    Config() = default;
    // An empty record with the document applied.
    explicit Config(const std::string& document);

    // Applies the document on top of this record (see the header's comment).
    void overwriteWith(const std::string& document);

    // setup.ingest
    std::string project;
    std::string apiKey;
    Environment environment = Environment::stage;
    SourceType sourceType = SourceType::component;
    SourceCategory sourceCategory = SourceCategory::UNKNOWN;
    Consent consent = Consent::Default;
    // reserved.validation
    ValidationSettings validation;
    // reserved.security
    bool encryptionEnabled = false;
    std::string encryptionPassphrase;
    // reserved.event
    SubmitParams submitParams;
    std::vector<std::string> standardKeyPrefixes;
    uint64_t batchSize = 0;
    uint64_t batchInterval = 0;  // ms
    uint64_t pauseInterval = 0;  // ms
    bool orphanInstanceEnabled = false;
    bool flushOnStopEnabled = false;
    bool metaEventEnabled = false;
    // reserved.filerotation (bytes and ms)
    uint64_t eventFileRotationSize = 0;
    uint64_t invalidEventFileRotationSize = 0;
    uint64_t eventFileRetentionPeriod = 0;
    uint64_t invalidEventFileRetentionPeriod = 0;
    uint64_t eventFolderSize = 0;
    uint64_t invalidEventFolderSize = 0;
    // reserved.heartbeat, reserved.profiler, reserved.config
    HeartbeatSettings heartbeat;
    ProfilerSettings profiler;
    ServiceSettings configService;
};

// The built-in document, pretty-printed.
const std::string& builtInDocument();
// A copy of the record parsed from the built-in document (parsed on the first call).
Config defaultConfig();

}  // namespace vantrel::service::config::ingest
