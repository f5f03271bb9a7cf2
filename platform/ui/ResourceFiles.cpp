#include "platform/ui/ResourceFiles.h"

#include <glib.h>

#include <filesystem>
#include <map>

#include "platform/homefiles/HomeFiles.h"

namespace lumaris::platform::ui {
namespace fs = std::filesystem;
namespace homefiles = lumaris::platform::homefiles;

namespace {
// The largest page resource served (pages, scripts, styles, images, fonts).
constexpr size_t kMaxResourceBytes = 64u << 20;
}  // namespace

std::optional<Resource> ReadResource(const std::string& root, const std::string& uriPath) {
    if (root.empty() || root[0] != '/' || uriPath.empty() || uriPath[0] != '/') return std::nullopt;
    char* decoded = g_uri_unescape_string(uriPath.c_str(), nullptr);  // null on "%00" or bad escapes
    if (decoded == nullptr) return std::nullopt;
    const std::string path(decoded);
    g_free(decoded);
    std::string relative;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string segment = path.substr(start, end - start);
        if (segment == "." || segment == ".." || segment.find('\\') != std::string::npos) return std::nullopt;
        if (!segment.empty()) relative += "/" + segment;
        start = end + 1;
    }
    if (relative.empty()) return std::nullopt;
    // The bundle may lie in a folder another user controls: reached by the walk from "/" (no link on
    // the way or at the name), a regular file with one link of a trusted owner, read without waiting
    // and bounded.
    Resource resource;
    if (!homefiles::ReadFileAtPath(root + relative, kMaxResourceBytes, resource.body)) return std::nullopt;
    resource.type = ResourceContentType(relative);
    return resource;
}

std::string ResourceContentType(const std::string& fileName) {
    static const std::map<std::string, std::string> kTypes = {
        {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},         {".svg", "image/svg+xml"},
        {".png", "image/png"},                 {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
        {".woff", "font/woff"},                {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},                  {".txt", "text/plain; charset=utf-8"},
    };
    std::string extension = fs::path(fileName).extension().string();
    for (char& c : extension)
        c = static_cast<char>(g_ascii_tolower(c));
    auto it = kTypes.find(extension);
    return it != kTypes.end() ? it->second : "application/octet-stream";
}

}  // namespace lumaris::platform::ui
