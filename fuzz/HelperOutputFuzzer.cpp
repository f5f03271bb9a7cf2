// Feeds arbitrary helper output to the sign-in library's parser: it must never read outside the
// text, and every pair it appends must come from fields of the output.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "signin/platform/HelperOutput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string output(reinterpret_cast<const char*>(data), size);
    int32_t status = 0;
    std::string text;
    orvex::zol::internal::KeyValueList pairs;
    orvex::zol::internal::ParseHelperOutput(output, status, text, &pairs);
    if (text.size() > output.size()) std::abort();
    for (const auto& [name, value] : pairs) {
        if (name.empty() || value.empty() || output.find(name) == std::string::npos ||
            output.find(value) == std::string::npos)
            std::abort();
    }
    orvex::zol::internal::ParseHelperOutput(output, status, text, nullptr);
    return 0;
}
