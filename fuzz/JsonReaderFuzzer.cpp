// Feeds arbitrary bytes to the SDK's event-driven JSON reader with parsers of every kind: it must
// answer a json_error code and never crash, whatever the text.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "vantrel/core/json/JsonParser.h"

namespace {

// Strings of "list" arrays, string members of "map" objects, the rest dropped.
class Root : public vantrel::JsonDefaultParser {
public:
    std::shared_ptr<JsonParser> onArray(const std::string& key) override {
        if (key == "list") return std::make_shared<vantrel::ArrayParser<std::string>>(&list);
        return JsonDefaultParser::onArray(key);
    }
    std::shared_ptr<JsonParser> onObject(const std::string& key) override {
        if (key == "map") return std::make_shared<vantrel::StringMapParser>(&map);
        return JsonDefaultParser::onObject(key);
    }

    std::vector<std::string> list;
    std::unordered_map<std::string, std::string> map;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::error_code result = vantrel::JsonParser::parseStream(text, std::make_shared<Root>());
    if (&result.category() != &vantrel::jsonCategory() || result.value() < 0 || result.value() > 18) std::abort();
    std::unordered_map<std::string, std::string> map;
    vantrel::JsonParser::parseStream(text, std::make_shared<vantrel::StringMapParser>(&map));
    return 0;
}
