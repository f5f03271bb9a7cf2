#pragma once
// The page resources behind the views' own URI scheme: files of one folder, nothing outside it.
#include <optional>
#include <string>

namespace lumaris::platform::ui {

// The scheme of the installer's own pages, registered secure, and their fixed origin.
constexpr const char* kResourceScheme = "lumaris";
constexpr const char* kResourceOrigin = "lumaris://app";

// The regular file that the URI path (percent-encoded, "/" first) names inside root, after
// following links; nothing when the path is malformed, has a "." or ".." segment, leaves root or
// names no regular file.
std::optional<std::string> ResolveResourcePath(const std::string& root, const std::string& uriPath);

// The content type sent for a file name ("text/html; charset=utf-8", ...).
std::string ResourceContentType(const std::string& fileName);

}  // namespace lumaris::platform::ui
