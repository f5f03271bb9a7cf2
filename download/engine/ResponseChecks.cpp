#include "download/engine/ResponseChecks.h"

#include <charconv>
#include <optional>

namespace gde {
namespace {

// The total of "bytes first-last/total"; none for "*" or a malformed field.
std::optional<uint64_t> contentRangeTotal(const std::string& text) {
    const size_t slash = text.rfind('/');
    if (slash == std::string::npos || slash + 1 >= text.size()) return std::nullopt;
    uint64_t total = 0;
    const char* first = text.data() + slash + 1;
    const char* last = text.data() + text.size();
    auto [end, ec] = std::from_chars(first, last, total);
    if (ec != std::errc() || end != last) return std::nullopt;
    return total;
}

}  // namespace

bool isStrongETag(const std::string& etag) {
    return etag.size() >= 2 && etag.front() == '"' && etag.back() == '"';
}

std::string ifRangeFor(const FileVersion& version) {
    if (isStrongETag(version.etag)) return version.etag;
    return version.lastModified;
}

bool isOtherVersion(const FileVersion& run, bool ranged, bool sentIfRange, long status,
                    const lumaris::platform::http::HeaderList& headers) {
    bool validated = false;
    if (!run.etag.empty() && headers.Has("ETag")) {
        if (headers.Get("ETag") != run.etag) return true;
        validated = true;
    }
    if (!run.lastModified.empty() && headers.Has("Last-Modified")) {
        if (headers.Get("Last-Modified") != run.lastModified) return true;
        validated = true;
    }
    if (ranged && sentIfRange && status == 200 && !validated) return true;
    if (run.sizeKnown) {
        if (ranged && status == 206) {
            const std::optional<uint64_t> total = contentRangeTotal(headers.Get("Content-Range"));
            if (total && *total != run.size) return true;
        }
        if (!ranged && status == 200) {
            std::optional<uint64_t> length;
            if (lumaris::platform::http::ReadContentLength(headers, length) && length && *length != run.size)
                return true;
        }
    }
    return false;
}

}  // namespace gde
