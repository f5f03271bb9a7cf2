// Feeds arbitrary text to the property-list reader: a document that reads must read back, as the
// same value, from what the writer makes of it; ParseNode accepts the documents Parse accepts.
#include <json/value.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/plist/Plist.h"

namespace {

// Equal values, NaN equal to NaN.
bool Same(const Json::Value& a, const Json::Value& b) {
    if (a.isDouble() && b.isDouble() && std::isnan(a.asDouble())) return std::isnan(b.asDouble());
    if (a.type() != b.type() || a.size() != b.size()) return false;
    if (a.isArray()) {
        for (Json::ArrayIndex i = 0; i < a.size(); ++i)
            if (!Same(a[i], b[i])) return false;
        return true;
    }
    if (a.isObject()) {
        for (const auto& key : a.getMemberNames())
            if (!b.isMember(key) || !Same(a[key], b[key])) return false;
        return true;
    }
    return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace plist = lumaris::platform::plist;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto value = plist::Parse(text);
    if (value.has_value() != plist::ParseNode(text).has_value()) std::abort();
    if (!value) return 0;
    const std::string written = plist::Write(*value);
    const auto again = plist::Parse(written);
    if (!again || !Same(*value, *again)) std::abort();
    return 0;
}
