/*
 * Collects platform statuses in the order they were noted and pairs each with a library code,
 * which decides whether the list counts as having an error.
 */
#include "signin/base/ZolPlatformErrorList.h"

#include "signin/platform/OSErrorMap.h"

namespace orvex::zol::internal {

void ZolPlatformErrorList::Add(int32_t category, int64_t osStatus) {
    Add(category, osStatus, std::string());
}

void ZolPlatformErrorList::Add(int32_t category, int64_t osStatus, const std::string& message) {
    if (IgnoredOSStatusSet.count(osStatus)) return;
    int32_t libraryError = MapOSErrorToZolError(osStatus);
    // The category is consulted only when the map has no code: an unmapped status in category 2 is
    // stored with 1, while one in category 3 keeps -1 and does not count for HasError.
    if (libraryError == -1) {
        switch (category) {
            case 1:
                libraryError = 0;
                break;
            case 2:
                libraryError = 1;
                break;
            case 4:
                libraryError = 2;
                break;
            default:
                break;
        }
    }
    entries_.push_back(ZolPlatformError{category, libraryError, osStatus, message});
}

bool ZolPlatformErrorList::HasError() const {
    for (const auto& entry : entries_)
        if (entry.libraryError != -1) return true;
    return false;
}

ZolPlatformError ZolPlatformErrorList::First() const {
    if (entries_.empty()) return ZolPlatformError{0, -1, 4294967295LL, std::string()};
    return entries_.front();
}

}  // namespace orvex::zol::internal
