#pragma once
// The page resources behind the views' own URI scheme: files of one folder, nothing outside it.
#include <optional>
#include <string>

namespace lumaris::platform::ui {

// The scheme of the installer's own pages, registered secure, and their fixed origin.
constexpr const char* kResourceScheme = "lumaris";
constexpr const char* kResourceOrigin = "lumaris://app";

// The bytes of the file that the URI path (percent-encoded, "/" first) names inside root (an
// absolute path), read through the walks (ReadFileAtPath): never through a link, on the way or at
// the name, only a regular file with one link of a trusted owner, at most 64 MiB. Nothing when the
// path is malformed, has a "." or ".." segment, or names no such file.
// type: its content type (ResourceContentType of its name).
struct Resource {
    std::string body;
    std::string type;
};
std::optional<Resource> ReadResource(const std::string& root, const std::string& uriPath);

// The content type sent for a file name ("text/html; charset=utf-8", ...).
std::string ResourceContentType(const std::string& fileName);

}  // namespace lumaris::platform::ui
