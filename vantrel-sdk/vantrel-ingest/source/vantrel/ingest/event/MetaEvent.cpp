/*
 * Builds the JSON text of the SDK's own reports. Every factory passes four classifying strings and
 * a lambda to build, which writes the strings first, then runs the lambda for the extra members
 * and finishes the text. No state is kept between calls; the counters and the snapshot are read
 * only while the text is written.
 */
#include "vantrel/ingest/event/MetaEvent.h"

#include <utility>

#include "vantrel/ingest/event/Attributes.h"

namespace vantrel {

namespace {

// Any source type other than host comes out as "Component".
std::string sourceWord(SourceType sourceType) { return sourceType == SourceType::host ? "Host" : "Component"; }

// A compact text with the four classifying members first, then what more adds.
template <class More>
MetaEvent build(const std::string& workflow, const std::string& subcategory, const std::string& type,
                const std::string& subtype, More&& more) {
    MetaEvent event;
    // The writer fills event.json in place, so finishWriter has to run before event is returned.
    auto writer = makeJsonStringWriter(event.json, 6, false);
    json::writeEventWorkflow(writer, workflow);
    json::writeEventSubcategory(writer, subcategory);
    // An empty type is left out by the writer, so the event then has no event.type at all.
    json::writeEventType(writer, type);
    json::writeEventSubtype(writer, subtype);
    more(writer);
    json::finishWriter(writer);
    return event;
}

MetaEvent lifecycleWithConfig(SourceType sourceType, const char* subtype, const std::string& configGuid,
                              const debug::Counters& counters) {
    // Capturing by reference is sound here because build runs the lambda before it returns.
    return build("Lifecycle", sourceWord(sourceType), "success", subtype, [&](WriterHolder& w) {
        json::writeEntityConfig(w, {{"guid", configGuid}});
        json::writeEntityDebug(w, counters);
    });
}

}  // namespace

MetaEvent MetaEvent::lifecycleInit(SourceType sourceType, const std::string& configGuid,
                                   const debug::Counters& counters) {
    return lifecycleWithConfig(sourceType, "init", configGuid, counters);
}

MetaEvent MetaEvent::lifecycleExit(SourceType sourceType, const std::string& configGuid,
                                   const debug::Counters& counters) {
    return lifecycleWithConfig(sourceType, "exit", configGuid, counters);
}

MetaEvent MetaEvent::lifecycle(SourceType sourceType, const std::string& type, const std::string& subtype,
                               uint64_t count) {
    return build("Lifecycle", sourceWord(sourceType), type, subtype,
                 [&](WriterHolder& w) { json::writeEventCount(w, std::to_string(count)); });
}

MetaEvent MetaEvent::apiResult(const std::string& subcategory, std::error_code error, const std::string& description) {
    // Only the number decides: a code of value 0 is a success in any category and gets no error
    // code member.
    return build("Vantrel", subcategory, error.value() != 0 ? "error" : "success", "api", [&](WriterHolder& w) {
        if (error.value() != 0) json::writeEventErrorCode(w, std::to_string(error.value()));
        // An empty description falls back to the code's own message, on success as well.
        json::writeEventErrorDesc(w, description.empty() ? error.message() : description);
    });
}

MetaEvent MetaEvent::heartbeat(const debug::Counters& counters, Sampler::Snapshot snapshot) {
    return build("Vantrel", "SDK", "heartbeat", "app", [&](WriterHolder& w) {
        json::writeEntityDebug(w, counters);
        // Moves from this function's own by-value parameter, which works because build calls the
        // lambda just once.
        json::writeEntityPerf(w, std::move(snapshot));
    });
}

MetaEvent MetaEvent::diskSizeWarning(const std::string& errorType, const std::string& errorCode, uint64_t count,
                                     uint64_t value) {
    return build("Vantrel", "SDK", "warn", "size", [&](WriterHolder& w) {
        json::writeEventErrorCode(w, errorCode);
        json::writeEventErrorType(w, errorType);
        json::writeEventErrorDesc(w, "disk");
        json::writeEventCount(w, std::to_string(count));
        json::writeEventValue(w, std::to_string(value));
    });
}

}  // namespace vantrel
