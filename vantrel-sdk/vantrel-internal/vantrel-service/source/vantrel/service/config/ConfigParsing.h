#pragma once
// The parser pieces both configuration records are read with: an object parser answering the
// member names it was given, typed by the JSON value, and the overwriteWith driver.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "vantrel/core/json/JsonParser.h"

namespace vantrel::service::config::detail {

class MemberParser : public JsonDefaultParser {
public:
    using Child = std::function<std::shared_ptr<JsonParser>()>;

    explicit MemberParser(bool isArray = false) : JsonDefaultParser(isArray) {}

    MemberParser& onBool(const std::string& name, std::function<void(bool)> f) { bools_[name] = std::move(f); return *this; }
    MemberParser& onUint(const std::string& name, std::function<void(uint64_t)> f) { uints_[name] = std::move(f); return *this; }
    MemberParser& onString(const std::string& name, std::function<void(const std::string&)> f) { strings_[name] = std::move(f); return *this; }
    MemberParser& onObject(const std::string& name, Child f) { objects_[name] = std::move(f); return *this; }
    MemberParser& onArray(const std::string& name, Child f) { arrays_[name] = std::move(f); return *this; }

    void onBool(const std::string& key, bool value) override { call(bools_, key, value); }
    void onUint(const std::string& key, uint64_t value) override { call(uints_, key, value); }
    void onString(const std::string& key, const std::string& value) override { call(strings_, key, value); }
    std::shared_ptr<JsonParser> onObject(const std::string& key) override { return child(objects_, key, false); }
    std::shared_ptr<JsonParser> onArray(const std::string& key) override { return child(arrays_, key, true); }

private:
    template <class Map, class Value>
    static void call(const Map& map, const std::string& key, const Value& value) {
        const auto found = map.find(key);
        if (found != map.end()) found->second(value);
    }
    std::shared_ptr<JsonParser> child(const std::map<std::string, Child>& map, const std::string& key, bool isArray) {
        const auto found = map.find(key);
        if (found != map.end()) return found->second();
        return std::make_shared<JsonDefaultParser>(isArray);
    }

    std::map<std::string, std::function<void(bool)>> bools_;
    std::map<std::string, std::function<void(uint64_t)>> uints_;
    std::map<std::string, std::function<void(const std::string&)>> strings_;
    std::map<std::string, Child> objects_;
    std::map<std::string, Child> arrays_;
};

// Member handlers that store the value in a field.
template <class T>
std::function<void(T)> set(T& field) {
    return [&field](T value) { field = value; };
}
inline std::function<void(const std::string&)> setText(std::string& field) {
    return [&field](const std::string& value) { field = value; };
}

// An object of a service address: {"urn": text, "ttl": milliseconds}.
inline MemberParser::Child serviceFields(std::string& urn, uint64_t& ttl) {
    return [&urn, &ttl] {
        auto p = std::make_shared<MemberParser>();
        p->onString("urn", setText(urn));
        p->onUint("ttl", set(ttl));
        return p;
    };
}

// Runs the root parser over the document; a failure is logged at error level under the module,
// function "overwriteWith", with the document text.
void overwrite(const std::string& document, const std::shared_ptr<JsonParser>& root, const char* module);

}  // namespace vantrel::service::config::detail
