/*
 * Lets event builders compose JSON in small steps: create a writer over a string, call the write
 * functions in turn, then finish it. Each write function returns the writer reference it was
 * given, so calls can be nested. The collect functions supply maps for the entity writers, and
 * finished event texts go into makeBatchPayload.
 */
#pragma once
// The attributes and entities the SDK writes into events, the writer functions every event builder
// uses, and the batch envelope.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "vantrel/core/json/JsonWriter.h"
#include "vantrel/core/profiler/Sampler.h"
#include "vantrel/service/TavProfile.h"

namespace vantrel::debug {
// A forward declaration is enough, as this header only takes Counters by reference.
class Counters;
}

namespace vantrel {

using StringMap = std::unordered_map<std::string, std::string>;
using WriterHolder = std::shared_ptr<JsonWriter>;

inline constexpr const char* kSdkVersion = "1.41.0+20240103";

// The JSON goes into output, which must stay alive while the writer is in use and is read after
// finishWriter.
WriterHolder makeJsonStringWriter(std::string& output, int32_t maxDecimalPlaces, bool pretty);

std::string buildBaseAttributes();
std::string buildEnvironmentAttributes();
StringMap collectDeviceEntity();
StringMap collectSourceEntity();
StringMap collectEnvEntity();
std::string boolToString(bool value);
// {"events":[ LF e1 , LF e2 ... LF ]} with the texts copied verbatim.
std::string makeBatchPayload(const std::vector<std::string>& events);

}  // namespace vantrel

namespace vantrel::json {

WriterHolder& writeStringIfNotEmpty(WriterHolder& writer, const std::string& key, const std::string& value);
// Has no counterpart to the empty check above: false is written like true.
WriterHolder& writeBool(WriterHolder& writer, const std::string& key, bool value);
WriterHolder& writeStringMapObject(WriterHolder& writer, const std::string& key, const StringMap& map);
WriterHolder& finishWriter(WriterHolder& writer);

// Attributes.cpp pairs each name with its JSON key, so a new attribute needs an entry in both
// lists. The #undef after the list is required because the .cpp defines the same macro name with
// two parameters.
#define VANTREL_ATTRIBUTE_WRITER(NAME) WriterHolder& NAME(WriterHolder& writer, const std::string& value);
VANTREL_ATTRIBUTE_WRITER(writeProject)
VANTREL_ATTRIBUTE_WRITER(writeEnvironment)
VANTREL_ATTRIBUTE_WRITER(writeIngestType)
VANTREL_ATTRIBUTE_WRITER(writeTime)
VANTREL_ATTRIBUTE_WRITER(writeEventCategory)
VANTREL_ATTRIBUTE_WRITER(writeEventConnection)
VANTREL_ATTRIBUTE_WRITER(writeEventCount)
VANTREL_ATTRIBUTE_WRITER(writeEventDeviceGuid)
VANTREL_ATTRIBUTE_WRITER(writeEventErrorCode)
VANTREL_ATTRIBUTE_WRITER(writeEventErrorDesc)
VANTREL_ATTRIBUTE_WRITER(writeEventErrorType)
VANTREL_ATTRIBUTE_WRITER(writeEventGuid)
VANTREL_ATTRIBUTE_WRITER(writeEventLanguage)
VANTREL_ATTRIBUTE_WRITER(writeEventOffline)
VANTREL_ATTRIBUTE_WRITER(writeEventSessionGuid)
VANTREL_ATTRIBUTE_WRITER(writeEventSubcategory)
VANTREL_ATTRIBUTE_WRITER(writeEventSubtype)
VANTREL_ATTRIBUTE_WRITER(writeEventDtsEnd)
VANTREL_ATTRIBUTE_WRITER(writeEventType)
VANTREL_ATTRIBUTE_WRITER(writeEventValue)
VANTREL_ATTRIBUTE_WRITER(writeEventWorkflow)
VANTREL_ATTRIBUTE_WRITER(writeSourceDevice)
VANTREL_ATTRIBUTE_WRITER(writeSourceOsVersion)
VANTREL_ATTRIBUTE_WRITER(writeSourcePlatform)
#undef VANTREL_ATTRIBUTE_WRITER

#define VANTREL_ENTITY_WRITER(NAME) WriterHolder& NAME(WriterHolder& writer, const StringMap& map);
VANTREL_ENTITY_WRITER(writeEntityZol)
VANTREL_ENTITY_WRITER(writeEntityDevice)
VANTREL_ENTITY_WRITER(writeEntityEnv)
VANTREL_ENTITY_WRITER(writeEntitySource)
VANTREL_ENTITY_WRITER(writeEntityConfig)
VANTREL_ENTITY_WRITER(writeEntityDatasdk)
#undef VANTREL_ENTITY_WRITER

// "entity.tav", then "event.user_guid" and, with a service account, the "user.service_*" members.
WriterHolder& writeTavProfile(WriterHolder& writer, const service::tav::Profile& profile);
WriterHolder& writeEntityDebug(WriterHolder& writer, const debug::Counters& counters);
// Consumes the snapshot: it is moved onward, so a caller that still needs its own passes a copy.
WriterHolder& writeEntityPerf(WriterHolder& writer, Sampler::Snapshot snapshot);

}  // namespace vantrel::json
