#pragma once
// Every field of a configuration record as (dotted key, text) pairs, in document order: numbers
// in decimal, bools "true"/"false", enumerations by their text, lists one entry per index
// ("reserved.error.retryInterval.0"), rules and map entries by name in name order, patterns as
// their source text. The encryption passphrase shows only its length ("<6 bytes>").
#include <string>
#include <utility>
#include <vector>

#include "vantrel/service/config/IngestConfig.h"
#include "vantrel/service/config/SessionConfig.h"

namespace vantrel::service::config {

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields fieldsOf(const ingest::Config& config);
Fields fieldsOf(const session::Config& config);

}  // namespace vantrel::service::config
