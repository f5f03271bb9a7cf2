/*
 * Gathers device, source and environment facts from system queries and turns them into event JSON.
 * Facts take two routes: the build functions write them through a string writer and return the
 * finished text, while the collect functions return maps that the entity writers can nest under
 * one key. A query that fails drops its attribute on either route, with no placeholder. The
 * writers dereference the holder unchecked and append to whatever object is open, so they have to
 * run before finishWriter.
 */
#include "vantrel/ingest/event/Attributes.h"

#include "vantrel/core/sysinfo/SystemInfo.h"
#include "vantrel/core/utils/NetworkStatus.h"
#include "vantrel/core/utils/Time.h"
#include "vantrel/ingest/event/DebugCounters.h"

namespace vantrel {

WriterHolder makeJsonStringWriter(std::string& output, int32_t maxDecimalPlaces, bool pretty) {
    return JsonStringWriter::create(output, maxDecimalPlaces, pretty);
}

namespace {

// The answer of a text query, or empty when it fails.
std::string answer(bool (*query)(std::string&)) {
    // Whatever a failed query left in text is dropped; the empty result makes the attribute
    // writers skip the member.
    std::string text;
    return query(text) ? text : std::string();
}

// Unlike answer(), this tells failure from emptiness: a query that succeeds with empty text stores
// an empty value, and only a failure leaves the key out.
void putText(StringMap& map, const char* key, bool (*query)(std::string&)) {
    std::string text;
    if (query(text)) map[key] = text;
}

// Numbers become decimal text because a StringMap holds only strings; a successful 0 is stored
// too.
void putNumber(StringMap& map, const char* key, bool (*query)(uint64_t&)) {
    uint64_t number = 0;
    if (query(number)) map[key] = std::to_string(number);
}

// Has the shape of a system query so that answer() and putText() can take it. The text is the
// inverse of the network status: online gives "false". When the status can't be read it returns
// false, and the event then says nothing about being offline.
bool offline(std::string& text) {
    bool online = false;
    if (!NetworkStatus::isOnline(online)) return false;
    text = boolToString(!online);
    return true;
}

}  // namespace

std::string buildBaseAttributes() {
    std::string out;
    auto writer = makeJsonStringWriter(out, 6, false);
    json::writeEntityDatasdk(writer, {{"version", kSdkVersion}});
    json::writeEventDeviceGuid(writer, answer(sysinfo::getSerialNumber));
    json::writeSourceDevice(writer, answer(sysinfo::getHardwareModel));
    json::writeSourcePlatform(writer, answer(sysinfo::getCpuArchitecture));
    json::writeSourceOsVersion(writer, answer(sysinfo::getOSVersion));
    json::finishWriter(writer);
    return out;
}

std::string buildEnvironmentAttributes() {
    std::string out;
    auto writer = makeJsonStringWriter(out, 6, false);
    json::writeEventConnection(writer, answer(sysinfo::hasConnectionType));
    json::writeEventLanguage(writer, answer(sysinfo::getLocale));
    json::writeEventOffline(writer, answer(offline));
    json::finishWriter(writer);
    return out;
}

StringMap collectDeviceEntity() {
    StringMap map;
    putText(map, "cpu_processor", sysinfo::getCpuBrand);
    putNumber(map, "cpu_num_cores", sysinfo::getCpuCoreCount);
    putNumber(map, "cpu_speed", sysinfo::getCpuFrequency);
    putText(map, "device_guid", sysinfo::getSerialNumber);
    putText(map, "device_resolution", sysinfo::getScreenResolution);
    putNumber(map, "hdd_size", sysinfo::getDiskSize);
    putText(map, "nic_guid", sysinfo::getPrimaryMACAddress);
    putNumber(map, "ram_size", sysinfo::getMemorySize);
    // The pen-and-touch query never answers yes here, so "pen_touch" is never written.
    return map;
}

StringMap collectSourceEntity() {
    StringMap map;
    putText(map, "device", sysinfo::getHardwareModel);
    putText(map, "platform", sysinfo::getCpuArchitecture);
    putText(map, "os_version", sysinfo::getOSVersion);
    return map;
}

// dts_end is set without a query to the time of this call, so the map is never empty and
// writeEntityEnv never skips it.
StringMap collectEnvEntity() {
    StringMap map;
    putText(map, "connection_type", sysinfo::hasConnectionType);
    map["dts_end"] = utils::formatTimestampMillis();
    putText(map, "language", sysinfo::getLocale);
    putText(map, "offline", offline);
    return map;
}

std::string boolToString(bool value) { return value ? "true" : "false"; }

std::string makeBatchPayload(const std::vector<std::string>& events) {
    // 14 is the fixed text: 11 characters of opening and 3 of closing. Each event adds its length,
    // a line feed and a comma; the first has no comma, so a non-empty list reserves one byte more
    // than it fills. Two events of "{}" reserve 14 + 4 + 4 = 22 and fill 21; an empty list fills
    // exactly 14.
    size_t size = 14;
    for (const auto& event : events) size += event.size() + 2;
    std::string out;
    out.reserve(size);
    out += "{\"events\":[";
    for (size_t i = 0; i < events.size(); ++i) {
        if (i != 0) out += ',';
        out += '\n';
        // Nothing is parsed or escaped here, so one event that is not valid JSON makes the whole
        // batch invalid.
        out += events[i];
    }
    out += "\n]}";
    return out;
}

}  // namespace vantrel

namespace vantrel::json {

WriterHolder& writeStringIfNotEmpty(WriterHolder& writer, const std::string& key, const std::string& value) {
    if (!value.empty()) writer->write(key, value);
    return writer;
}

WriterHolder& writeBool(WriterHolder& writer, const std::string& key, bool value) {
    writer->write(key, value);
    return writer;
}

WriterHolder& writeStringMapObject(WriterHolder& writer, const std::string& key, const StringMap& map) {
    // An empty map writes no key at all, not an empty object. Otherwise the members come out in
    // the map's iteration order, which is unspecified.
    if (map.empty()) return writer;
    writer->startObject(key);
    for (const auto& [name, value] : map) writer->write(name, value);
    writer->endObject(true);
    return writer;
}

WriterHolder& finishWriter(WriterHolder& writer) {
    writer->finish();
    return writer;
}

// Each use ties one fixed key to writeStringIfNotEmpty. Values are text even for flags:
// buildEnvironmentAttributes passes "false" for event.offline, which is not empty and is therefore
// written.
#define VANTREL_ATTRIBUTE_WRITER(NAME, KEY) \
    WriterHolder& NAME(WriterHolder& writer, const std::string& value) { return writeStringIfNotEmpty(writer, KEY, value); }
VANTREL_ATTRIBUTE_WRITER(writeProject, "project")
VANTREL_ATTRIBUTE_WRITER(writeEnvironment, "environment")
VANTREL_ATTRIBUTE_WRITER(writeIngestType, "ingesttype")
VANTREL_ATTRIBUTE_WRITER(writeTime, "time")
VANTREL_ATTRIBUTE_WRITER(writeEventCategory, "event.category")
VANTREL_ATTRIBUTE_WRITER(writeEventConnection, "event.connection")
VANTREL_ATTRIBUTE_WRITER(writeEventCount, "event.count")
VANTREL_ATTRIBUTE_WRITER(writeEventDeviceGuid, "event.device_guid")
VANTREL_ATTRIBUTE_WRITER(writeEventErrorCode, "event.error_code")
VANTREL_ATTRIBUTE_WRITER(writeEventErrorDesc, "event.error_desc")
VANTREL_ATTRIBUTE_WRITER(writeEventErrorType, "event.error_type")
VANTREL_ATTRIBUTE_WRITER(writeEventGuid, "event.guid")
VANTREL_ATTRIBUTE_WRITER(writeEventLanguage, "event.language")
VANTREL_ATTRIBUTE_WRITER(writeEventOffline, "event.offline")
VANTREL_ATTRIBUTE_WRITER(writeEventSessionGuid, "event.session_guid")
VANTREL_ATTRIBUTE_WRITER(writeEventSubcategory, "event.subcategory")
VANTREL_ATTRIBUTE_WRITER(writeEventSubtype, "event.subtype")
VANTREL_ATTRIBUTE_WRITER(writeEventDtsEnd, "event.dts_end")
VANTREL_ATTRIBUTE_WRITER(writeEventType, "event.type")
VANTREL_ATTRIBUTE_WRITER(writeEventValue, "event.value")
VANTREL_ATTRIBUTE_WRITER(writeEventWorkflow, "event.workflow")
VANTREL_ATTRIBUTE_WRITER(writeSourceDevice, "source.device")
VANTREL_ATTRIBUTE_WRITER(writeSourceOsVersion, "source.os_version")
VANTREL_ATTRIBUTE_WRITER(writeSourcePlatform, "source.platform")
#undef VANTREL_ATTRIBUTE_WRITER

#define VANTREL_ENTITY_WRITER(NAME, KEY) \
    WriterHolder& NAME(WriterHolder& writer, const StringMap& map) { return writeStringMapObject(writer, KEY, map); }
VANTREL_ENTITY_WRITER(writeEntityZol, "entity.zol")
VANTREL_ENTITY_WRITER(writeEntityDevice, "entity.device")
VANTREL_ENTITY_WRITER(writeEntityEnv, "entity.env")
VANTREL_ENTITY_WRITER(writeEntitySource, "entity.source")
VANTREL_ENTITY_WRITER(writeEntityConfig, "entity.config")
VANTREL_ENTITY_WRITER(writeEntityDatasdk, "entity.datasdk")
#undef VANTREL_ENTITY_WRITER

WriterHolder& writeTavProfile(WriterHolder& writer, const service::tav::Profile& profile) {
    // Only the first service account is reported. The pointer refers into profile; null means
    // there is none, and both account blocks below test for it.
    const service::tav::ServiceAccount* account =
        profile.serviceAccounts.empty() ? nullptr : &profile.serviceAccounts.front();
    writer->startObject("entity.tav");
    writer->write("accounttype", profile.accountType);
    if (!profile.preferredLanguages.empty()) writer->write("lang", profile.preferredLanguages.front());
    if (account) {
        writer->write("service_code", account->serviceCode);
        writer->write("service_level", account->serviceLevel);
        writer->write("service_status", account->serviceStatus);
    }
    writer->write("mrkt_perm", profile.mrktPerm);
    writer->write("mrkt_perm_email", profile.mrktPermEmail);
    writer->endObject(true);
    // entity.tav is closed by now, so these members lie beside it; the account's three values are
    // repeated here under user.* keys.
    writer->write("event.user_guid", profile.userId);
    if (account) {
        writer->write("user.service_code", account->serviceCode);
        writer->write("user.service_level", account->serviceLevel);
        writer->write("user.service_status", account->serviceStatus);
    }
    return writer;
}

// The result of writeCounters is dropped so that this call chains like the other writers.
WriterHolder& writeEntityDebug(WriterHolder& writer, const debug::Counters& counters) {
    debug::writeCounters(writer, counters);
    return writer;
}

WriterHolder& writeEntityPerf(WriterHolder& writer, Sampler::Snapshot snapshot) {
    Sampler::buildEvent(writer, std::move(snapshot));
    return writer;
}

}  // namespace vantrel::json
