// Applies arbitrary text to both configuration records, over their built-in values and over empty
// records: nothing may crash, and the records stay usable afterwards (copyable, their fields
// readable, every rule and domain pattern compiled, a valid document still applies).
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/regex.hpp>

#include "vantrel/service/config/ConfigFields.h"
#include "vantrel/service/config/IngestConfig.h"
#include "vantrel/service/config/SessionConfig.h"

namespace {

void CheckIngest(vantrel::service::config::ingest::Config config) {
    for (const auto& [name, rule] : config.validation.rules)
        if (!rule.pattern) std::abort();
    (void)vantrel::service::config::fieldsOf(config);
    config.overwriteWith(R"({"reserved":{"event":{"batchSize":7}}})");
    if (config.batchSize != 7) std::abort();
}

void CheckSession(vantrel::service::config::session::Config config) {
    for (const auto& [name, patterns] : config.accountTypeDomainAllowList)
        for (const auto& pattern : patterns)
            if (!pattern) std::abort();
    (void)vantrel::service::config::fieldsOf(config);
    config.overwriteWith(R"({"reserved":{"error":{"retryInterval":[5]}}})");
    if (config.retryInterval.size() != 1 || config.retryInterval[0] != 5) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    auto ingest = vantrel::service::config::ingest::defaultConfig();
    ingest.overwriteWith(text);
    CheckIngest(ingest);
    CheckIngest(vantrel::service::config::ingest::Config(text));

    auto session = vantrel::service::config::session::defaultConfig();
    session.overwriteWith(text);
    CheckSession(session);
    CheckSession(vantrel::service::config::session::Config(text));
    return 0;
}
