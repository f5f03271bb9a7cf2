/*
 * Orders dotted versions by number rather than by text, so 5.10 ranks above 5.9.
 */
#include "installer/services/VersionRange.h"

#include <algorithm>
#include <vector>

#include "foundation/StringUtils.h"

namespace VersionRange {

int Compare(const std::string& a, const std::string& b) {
    const std::vector<int64_t> left = OOBEUtils::SplitVersionNumbers(a);
    const std::vector<int64_t> right = OOBEUtils::SplitVersionNumbers(b);
    // Running to the longer length lets an extra part decide: 11.0 against 11.0.1 ends in 0
    // against 1, giving -1.
    const size_t parts = std::max(left.size(), right.size());
    for (size_t i = 0; i < parts; ++i) {
        const int64_t l = i < left.size() ? left[i] : 0;
        const int64_t r = i < right.size() ? right[i] : 0;
        if (l != r) return l < r ? -1 : 1;
    }
    return 0;
}

}  // namespace VersionRange
