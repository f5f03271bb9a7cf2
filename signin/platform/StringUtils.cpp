/*
 * Makes unique ids, preferring a UUID and falling back to random characters, and replaces text in
 * place.
 */
#include "signin/platform/StringUtils.h"

#include <random>
#include <utility>

#include "signin/platform/OSUtils.h"

namespace orvex::zol::internal {

std::string StringUtils::GenerateUniqueId() {
    std::string uuid;
    int32_t status = OSUtils::GenerateUuidString(uuid);
    return UniqueIdFrom(status, uuid);
}

std::string StringUtils::UniqueIdFrom(int32_t uuidStatus, const std::string& uuid) {
    if (uuidStatus == 0 && !uuid.empty()) return uuid;
    std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::random_device device;
    std::mt19937 generator(device());
    // Forward Fisher-Yates.
    for (size_t i = 0; i + 1 < alphabet.size(); ++i) {
        // The range starts at i, so characters already placed are not moved again.
        std::uniform_int_distribution<size_t> pick(i, alphabet.size() - 1);
        std::swap(alphabet[i], alphabet[pick(generator)]);
    }
    // The 62 shuffled characters are distinct, so none repeats among the 36 kept, which is also
    // the length of a UUID's usual text.
    return alphabet.substr(0, 36);
}

void StringUtils::ReplaceAll(std::string& text, const std::string& search, const std::string& replacement) {
    // An empty search matches at every position, so the loop would not end.
    if (search.empty()) return;
    for (size_t pos = text.find(search); pos != std::string::npos; pos = text.find(search, pos)) {
        text.replace(pos, search.size(), replacement);
        // Steps over the inserted text; replacing "a" with "aa" would otherwise keep finding its
        // own output.
        pos += replacement.size();
    }
}

}  // namespace orvex::zol::internal
