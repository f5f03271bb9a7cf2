/*
 * Pairs one finished JSON text with static factories, one for each kind of report, so callers
 * never assemble the members themselves.
 */
#pragma once
// The SDK's reports on itself: small JSON objects submitted like host events into the meta queue.
#include <cstdint>
#include <string>
#include <system_error>

#include "vantrel/core/profiler/Sampler.h"
#include "vantrel/core/types/Enumerations.h"

namespace vantrel::debug {
// Declared only, since the factories take the counters by const reference; a caller that builds
// counters needs their full header.
class Counters;
}

namespace vantrel {

struct MetaEvent {
    std::string json;

    static MetaEvent lifecycleInit(SourceType sourceType, const std::string& configGuid, const debug::Counters& counters);
    static MetaEvent lifecycleExit(SourceType sourceType, const std::string& configGuid, const debug::Counters& counters);
    static MetaEvent lifecycle(SourceType sourceType, const std::string& type, const std::string& subtype,
                               uint64_t count);
    // An error value of 0 reports "success"; an empty description is replaced by the error's
    // message.
    static MetaEvent apiResult(const std::string& subcategory, std::error_code error, const std::string& description);
    // The snapshot is taken by value, so a caller done with it can move it in.
    static MetaEvent heartbeat(const debug::Counters& counters, Sampler::Snapshot snapshot);
    static MetaEvent diskSizeWarning(const std::string& errorType, const std::string& errorCode, uint64_t count,
                                     uint64_t value);
};

}  // namespace vantrel
