/*
 * Edits and examines path text without touching the file system. Most operations first bring the
 * path to one form, with single slashes and no trailing one, then search that form for its last
 * component or extension. The position helpers rely on that form and do not clean the path
 * themselves.
 */
#include <string>

#include "signin/platform/ZolFileUtils.h"

namespace orvex::zol::internal {
namespace {

// A slash is skipped when the output already ends in one, so "//a///b/" becomes "/a/b". The size
// test keeps "/" from shrinking to an empty path.
std::string Normalized(const std::string& path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out += c;
    }
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// Start of the last component of a normalized path.
size_t LastComponentStart(const std::string& path) {
    if (path == "/") return 0;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? 0 : slash + 1;
}

// Position of the "." that starts the last component's extension, or npos.
size_t ExtensionDot(const std::string& path) {
    size_t start = LastComponentStart(path);
    size_t dot = path.rfind('.');
    // A dot at or before the start of the last component starts no extension: in "a.b/c" the dot
    // is at 1 and the component starts at 4, and in ".rc" both are 0.
    if (dot == std::string::npos || dot <= start || path == "/") return std::string::npos;
    return dot;
}

}  // namespace

bool ZolFileUtils::AppendPathComponent(std::string& path, const std::string& component) {
    std::string joined = path.empty() ? component : path + "/" + component;
    path = Normalized(joined);
    return true;
}

bool ZolFileUtils::GetParentDirectory(std::string& path) {
    std::string p = Normalized(path);
    if (p == "/") {
        path = p;
        return true;
    }
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
        path.clear();
    } else {
        path = slash == 0 ? "/" : p.substr(0, slash);
    }
    return true;
}

void ZolFileUtils::AppendPathExtension(std::string& path, const std::string& extension) {
    std::string p = Normalized(path);
    if (p.empty() || p == "/" || extension.find('/') != std::string::npos) return;
    path = p + "." + extension;
}

void ZolFileUtils::RemovePathExtension(std::string& path) {
    std::string p = Normalized(path);
    size_t dot = ExtensionDot(p);
    path = dot == std::string::npos ? p : p.substr(0, dot);
}

bool ZolFileUtils::ReplacePathExtension(std::string& path, const std::string& extension) {
    std::string p = path;
    RemovePathExtension(p);
    if (p.empty()) return false;
    std::string before = p;
    AppendPathExtension(p, extension);
    // Appending reports nothing, so an unchanged text is how a refusal shows, for example for "/"
    // or an extension with a slash; path is then left alone.
    if (p == before) return false;
    path = p;
    return true;
}

bool ZolFileUtils::GetExtension(const std::string& name, std::string& extension) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    extension = name.substr(dot + 1);
    return true;
}

bool ZolFileUtils::IsBareFileName(const std::string& path) {
    std::string p = Normalized(path);
    // Compares with the text as given, so "a/" is refused although its last component is "a".
    return p.substr(LastComponentStart(p)) == path;
}

bool ZolFileUtils::GetBaseName(const std::string& path, std::string& baseName) {
    baseName.clear();
    if (path.empty()) {
        baseName = ".";
        return true;
    }
    // Works on the raw text: for "/a/b//" end is 3 and the slash before it is at 2, which gives
    // "b".
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) {
        baseName = "/";
        return true;
    }
    size_t slash = path.rfind('/', end);
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    baseName = path.substr(start, end - start + 1);
    return true;
}

}  // namespace orvex::zol::internal
