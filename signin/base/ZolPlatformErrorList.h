#pragma once
// Operating-system errors noted by a failing layer (network, storage) so that code higher up on the
// same thread can tell which platform status lay behind a library status.
#include <cstdint>
#include <string>
#include <vector>

namespace orvex::zol::internal {

// 1 network, 2 storage; 3 and 4 are searched by readers but written by no layer; 0 is only cleared.
using ZolPlatformErrorCategory = int32_t;
constexpr ZolPlatformErrorCategory kZolPlatformErrorNetwork = 1;
constexpr ZolPlatformErrorCategory kZolPlatformErrorStorage = 2;

struct ZolPlatformError {
    int32_t category = 0;
    int32_t libraryError = -1;  // the library's code for the status; -1 for none
    int64_t osStatus = 0;       // as the platform reported it
    std::string message;

    bool operator==(const ZolPlatformError&) const = default;
};

class ZolPlatformErrorList {
public:
    // Appends an entry unless the status is 0, -25300 or -25299. The library error is
    // MapOSErrorToZolError of the status; when that has none, category 1 gives 0, 2 gives 1, 4 gives 2
    // and any other -1.
    void Add(int32_t category, int64_t osStatus);
    void Add(int32_t category, int64_t osStatus, const std::string& message);

    // True when an entry carries a library error other than -1.
    bool HasError() const;
    // A copy of the first entry; for an empty list {0, -1, 4294967295, ""}.
    ZolPlatformError First() const;

    const std::vector<ZolPlatformError>& Entries() const { return entries_; }
    bool Empty() const { return entries_.empty(); }
    bool operator==(const ZolPlatformErrorList&) const = default;

private:
    std::vector<ZolPlatformError> entries_;
};

}  // namespace orvex::zol::internal
