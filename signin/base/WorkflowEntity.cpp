/*
 * Converts workflow descriptors between JSON text and WorkflowEntity objects. FromJson parses the
 * text and hands the root to WorkflowReader, which checks the members, builds the optional blocks,
 * reads a nested follow-up by recursion and fills its gaps from the parent. ToJson goes the other
 * way through ToJsonValue, which also recurses into the follow-up. A member of a refused kind
 * makes the descriptor null, while a bad optional block is merely dropped. Reader and writer share
 * the key constants and must stay in step, because the writer's output is meant to be read back.
 */
#include "signin/base/WorkflowEntity.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cmath>
#include <limits>
#include <optional>
#include "platform/json/ReadJson.h"

namespace orvex::zol::internal {
namespace {

// The two keys end with one blank.
constexpr const char* kExternalBrowserKey = "externalBrowserAuthWFUrl ";
constexpr const char* kOriginalEntryKey = "originalEntryUrl ";

// A text member: texts as they are, numbers and booleans as their text, null as ""; an object or
// an array has none.
std::optional<std::string> TextOf(const Json::Value& value) {
    if (value.isObject() || value.isArray()) return std::nullopt;
    return value.asString();
}

// The fallback serves only a missing key. A member that is present but null gives "", so a null
// "responseType" does not become "token" here. No value at all means the member is an object or an
// array, and the caller must refuse it.
std::optional<std::string> TextMember(const Json::Value& object, const char* key, const std::string& fallback) {
    if (!object.isMember(key)) return fallback;
    return TextOf(object[key]);
}

std::optional<int32_t> Int32Of(const Json::Value& value) {
    if (value.isNull()) return 0;
    if (value.isBool()) return value.asBool() ? 1 : 0;
    if (value.isIntegral()) {
        // A whole number too large for 32 bits, such as 3000000000, is refused rather than
        // wrapped.
        if (!value.isInt()) return std::nullopt;
        return value.asInt();
    }
    if (value.isDouble()) {
        double truncated = std::trunc(value.asDouble());
        // The range is checked before the cast because converting an out-of-range double to an
        // integer is undefined behaviour. Since the fraction is already gone, 2147483647.5 still
        // passes.
        if (!std::isfinite(truncated) || truncated < std::numeric_limits<int32_t>::min() ||
            truncated > std::numeric_limits<int32_t>::max())
            return std::nullopt;
        return static_cast<int32_t>(truncated);
    }
    return std::nullopt;
}

std::unique_ptr<WorkflowDimensions> ReadDimensions(const Json::Value& object, const char* key) {
    if (!object.isMember(key) || !object[key].isObject()) return nullptr;
    const Json::Value& block = object[key];
    // A missing side is 0, but a side of a refused kind discards the whole block: {"width": 640.9}
    // gives 640 by 0, while {"width": "640"} gives null.
    auto width = block.isMember("width") ? Int32Of(block["width"]) : std::optional<int32_t>(0);
    auto height = block.isMember("height") ? Int32Of(block["height"]) : std::optional<int32_t>(0);
    if (!width || !height) return nullptr;
    return std::make_unique<WorkflowDimensions>(*width, *height);
}

// An object, or the text of one as the writer gives it.
std::unique_ptr<WorkflowInitialAuth> ReadInitialAuth(const Json::Value& object) {
    if (!object.isMember("initialAuth")) return nullptr;
    // A copy, since a text form is replaced below by the object parsed from it.
    Json::Value block = object["initialAuth"];
    if (block.isString()) {
        Json::Value parsed;
        if (!lumaris::platform::ReadJson(block.asString(), parsed)) return nullptr;
        block = std::move(parsed);
    }
    if (!block.isObject()) return nullptr;
    auto clientId = TextMember(block, "clientId", "");
    auto scope = TextMember(block, "scope", "");
    auto responseType = TextMember(block, "responseType", "token");
    if (!clientId || !scope || !responseType) return nullptr;
    return std::make_unique<WorkflowInitialAuth>(*clientId, *scope, *responseType);
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Parent and follow-up each own their blocks, so sharing one pointer would delete it twice.
std::unique_ptr<WorkflowDimensions> CopyOf(const WorkflowDimensions* block) {
    return block ? std::make_unique<WorkflowDimensions>(*block) : nullptr;
}

Json::Value DimensionsValue(const WorkflowDimensions& block) {
    Json::Value value(Json::objectValue);
    value["height"] = block.height;
    value["width"] = block.width;
    return value;
}

std::string Render(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    return Json::writeString(builder, value);
}

}  // namespace

// Reads one descriptor object; its follow-up is read and completed from this object's own values.
class WorkflowReader {
public:
    static std::unique_ptr<WorkflowEntity> Read(const Json::Value& object) {
        auto type = TextMember(object, "type", "");
        auto id = TextMember(object, "id", "");
        auto instanceId = TextMember(object, "instanceId", "");
        auto version = TextMember(object, "version", "");
        auto entryUrl = TextMember(object, "entryUrl", "");
        auto unauthenticatedEntryUrl = TextMember(object, "unauthenticatedEntryUrl", "");
        auto interceptUrl = TextMember(object, "interceptUrl", "");
        auto externalBrowserUrl = TextMember(object, kExternalBrowserKey, "");
        auto originalEntryUrl = TextMember(object, kOriginalEntryKey, "");
        auto initialContent = TextMember(object, "initialContent", "");
        // This check must come before the values are dereferenced below. One refused member is
        // enough to reject the descriptor.
        if (!type || !id || !instanceId || !version || !entryUrl || !unauthenticatedEntryUrl || !interceptUrl ||
            !externalBrowserUrl || !originalEntryUrl || !initialContent)
            return nullptr;

        // Any non-zero number counts as true, even 0.5, and null as false. A text is refused,
        // "true" included.
        bool chained = false;
        if (object.isMember("chainedWorkflow")) {
            const Json::Value& value = object["chainedWorkflow"];
            if (value.isBool())
                chained = value.asBool();
            else if (value.isNumeric())
                chained = value.asDouble() != 0.0;
            else if (!value.isNull())
                return nullptr;
        }

        // Case is ignored. An unknown text, a number or null leaves Abort in place; only an object
        // or an array rejects the descriptor.
        WorkflowOnAbort onAbort = Abort;
        if (object.isMember("onAbort")) {
            auto text = TextOf(object["onAbort"]);
            if (!text) return nullptr;
            std::string lower = Lower(*text);
            if (lower == Lower("CONTINUE"))
                onAbort = Continue;
            else if (lower == Lower("RETRY"))
                onAbort = Retry;
        }

        // From here on null means only that the optional block is left out.
        auto initialAuth = ReadInitialAuth(object);
        auto minDimensions = ReadDimensions(object, "minDimensions");
        auto maxDimensions = ReadDimensions(object, "maxDimensions");
        auto initialDimensions = ReadDimensions(object, "initialDimensions");

        std::shared_ptr<WorkflowEntity> followUp;
        if (object.isMember("postAuthWorkflow") && object["postAuthWorkflow"].isObject()) {
            const Json::Value& nested = object["postAuthWorkflow"];
            // The nested call has already completed its own follow-up before this level fills any
            // gaps, so values pass down one level only. With id "a" at the top and none in the two
            // below, the middle one ends with "a" and the innermost stays empty.
            followUp = Read(nested);
            if (followUp) {
                auto takeIfEmpty = [](std::string& mine, const std::string& parents) {
                    if (mine.empty()) mine = parents;
                };
                takeIfEmpty(followUp->interceptUrl, *interceptUrl);
                takeIfEmpty(followUp->type, *type);
                takeIfEmpty(followUp->id, *id);
                takeIfEmpty(followUp->instanceId, *instanceId);
                takeIfEmpty(followUp->version, *version);
                // Unlike the texts above, the parent's dimensions replace those the follow-up
                // brought itself.
                if (initialDimensions) followUp->initialDimensions = CopyOf(initialDimensions.get());
                if (minDimensions) followUp->minDimensions = CopyOf(minDimensions.get());
                if (maxDimensions) followUp->maxDimensions = CopyOf(maxDimensions.get());
                // The test is for the key, not the value: a follow-up that states "ABORT", or even
                // null, keeps Abort although the parent says otherwise.
                if (!nested.isMember("onAbort")) followUp->onAbort = onAbort;
            }
        }

        // The new entity becomes the owner of the four released blocks.
        auto entity = std::make_unique<WorkflowEntity>(
            *type, *version, *instanceId, *id, *entryUrl, *unauthenticatedEntryUrl, *interceptUrl, chained, onAbort,
            initialAuth.release(), *initialContent, minDimensions.release(), maxDimensions.release(),
            initialDimensions.release(), followUp);
        // These two URLs are not constructor parameters and would otherwise stay empty.
        entity->externalBrowserAuthWFUrl = *externalBrowserUrl;
        entity->originalEntryUrl = *originalEntryUrl;
        return entity;
    }
};

// Takes ownership of the four raw pointers, which may be null; others must come from new and not
// be deleted by the caller. instanceId comes before id in the parameters but after it in the
// members, and swapping two texts in a call would still compile.
WorkflowEntity::WorkflowEntity(std::string type, std::string version, std::string instanceId, std::string id,
                               std::string entryUrl, std::string unauthenticatedEntryUrl, std::string interceptUrl,
                               bool chainedWorkflow, WorkflowOnAbort onAbort, WorkflowInitialAuth* initialAuth,
                               std::string initialContent, WorkflowDimensions* minDimensions,
                               WorkflowDimensions* maxDimensions, WorkflowDimensions* initialDimensions,
                               std::shared_ptr<WorkflowEntity> postAuthWorkflow)
    : type(std::move(type)),
      version(std::move(version)),
      id(std::move(id)),
      instanceId(std::move(instanceId)),
      entryUrl(std::move(entryUrl)),
      unauthenticatedEntryUrl(std::move(unauthenticatedEntryUrl)),
      interceptUrl(std::move(interceptUrl)),
      chainedWorkflow(chainedWorkflow),
      onAbort(onAbort),
      initialAuth(initialAuth),
      initialContent(std::move(initialContent)),
      minDimensions(minDimensions),
      maxDimensions(maxDimensions),
      initialDimensions(initialDimensions),
      postAuthWorkflow(std::move(postAuthWorkflow)) {}

std::unique_ptr<WorkflowEntity> WorkflowEntity::FromJson(const std::string& text, bool& ok) {
    ok = true;
    std::unique_ptr<WorkflowEntity> entity;
    try {
        Json::Value root;
        if (lumaris::platform::ReadJson(text, root)) {
            // A null root reads like {}: a descriptor with empty texts, no blocks and Abort. Any
            // other root that is not an object leaves entity null.
            if (root.isNull())
                entity = WorkflowReader::Read(Json::Value(Json::objectValue));
            else if (root.isObject())
                entity = WorkflowReader::Read(root);
        }
    } catch (...) {
        // Exceptions end here, so a caller sees a failure only as null with ok false.
        entity.reset();
    }
    ok = entity != nullptr;
    return entity;
}

// value must be null or an object, since members are set by key. Members already there under other
// names stay.
bool WorkflowEntity::ToJsonValue(Json::Value& value) const {
    value["type"] = type;
    value["id"] = id;
    value["instanceId"] = instanceId;
    value["version"] = version;
    value["entryUrl"] = entryUrl;
    value["interceptUrl"] = interceptUrl;
    value["chainedWorkflow"] = chainedWorkflow;
    value["onAbort"] = onAbort == Continue ? "CONTINUE" : onAbort == Retry ? "RETRY" : "ABORT";
    value[kExternalBrowserKey] = externalBrowserAuthWFUrl;
    value[kOriginalEntryKey] = originalEntryUrl;
    // Empty or missing parts are written in two ways: this URL, "initialAuth" and the minimum and
    // maximum dimensions are left out, while "initialDimensions" and "initialContent" appear as
    // null. The reader treats both ways as absent or empty.
    if (!unauthenticatedEntryUrl.empty()) value["unauthenticatedEntryUrl"] = unauthenticatedEntryUrl;
    if (initialAuth) {
        // Written as a text holding the block; the reader takes it back.
        Json::Value auth(Json::objectValue);
        auth["clientId"] = initialAuth->clientId;
        auth["scope"] = initialAuth->scope;
        // An empty response type is written as "token", so it comes back as "token" after a round
        // trip.
        auth["responseType"] = initialAuth->responseType.empty() ? "token" : initialAuth->responseType;
        value["initialAuth"] = Render(auth);
    }
    if (minDimensions) value["minDimensions"] = DimensionsValue(*minDimensions);
    if (maxDimensions) value["maxDimensions"] = DimensionsValue(*maxDimensions);
    value["initialDimensions"] = initialDimensions ? DimensionsValue(*initialDimensions) : Json::Value();
    value["initialContent"] = initialContent.empty() ? Json::Value() : Json::Value(initialContent);
    if (postAuthWorkflow) {
        Json::Value nested(Json::objectValue);
        // The follow-up is written with the values it took over from its parent, and with its own
        // "onAbort", so reading it back does not inherit that again.
        postAuthWorkflow->ToJsonValue(nested);
        value["postAuthWorkflow"] = nested;
    }
    return true;
}

bool WorkflowEntity::ToJson(std::string& text) const {
    try {
        Json::Value value(Json::objectValue);
        ToJsonValue(value);
        // Assigned only once rendering has succeeded, which keeps the caller's text intact when
        // something throws.
        text = Render(value);
        return true;
    } catch (...) {
        return false;
    }
}

// The response type is not checked, so a block with an empty one still passes.
bool WorkflowEntity::HasValidInitialAuth() const {
    return !entryUrl.empty() && initialAuth && !initialAuth->clientId.empty() && !initialAuth->scope.empty();
}

}  // namespace orvex::zol::internal
