/*
 * Writes JSON values as one-line view messages and reads incoming ones leniently: ParseObject
 * accepts only objects, and Text then turns a member of any scalar type into a string.
 */
#include "ui/ViewJson.h"

#include <json/writer.h>

#include <strings.h>

#include <cstring>
#include <memory>

#include "platform/json/ReadJson.h"

namespace view_json {

std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    // Comments kept from a parsed document would be written inline and break the line.
    builder["commentStyle"] = "None";
    return Json::writeString(builder, value) + "\n";
}

bool ParseObject(const std::string& text, Json::Value& out) {
    Json::Value root;
    // out is assigned only after both tests, so on failure the caller's value stays as it was;
    // initMessagingClient relies on this.
    if (!lumaris::platform::ReadJson(text, root) || !root.isObject()) return false;
    out = std::move(root);
    return true;
}

std::string Text(const Json::Value& object, const char* member) {
    if (!object.isObject()) return {};
    // find neither inserts a missing member nor throws, so a null pointer can lead on to the
    // search without regard to case.
    const Json::Value* value = object.find(member, member + std::strlen(member));
    if (!value) {
        for (const auto& name : object.getMemberNames()) {
            if (strcasecmp(name.c_str(), member) == 0) {
                value = &object[name];
                break;
            }
        }
    }
    if (!value) return {};
    if (value->isString()) return value->asString();
    if (value->isBool()) return value->asBool() ? "true" : "false";
    // This must come before the isDouble test, which jsoncpp also answers with true for integers.
    // A real number without a fraction, such as 3.0, is integral too and reads "3".
    if (value->isIntegral()) return value->isUInt64() ? std::to_string(value->asUInt64())
                                                      : std::to_string(value->asInt64());
    if (value->isDouble()) {
        Json::StreamWriterBuilder builder;
        return Json::writeString(builder, *value);
    }
    return {};
}

Json::Value TextArray(const std::vector<std::string>& texts) {
    Json::Value list(Json::arrayValue);
    for (const auto& text : texts)
        list.append(text);
    return list;
}

}  // namespace view_json
