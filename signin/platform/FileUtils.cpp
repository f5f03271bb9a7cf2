/*
 * Puts a stamp into a file name by rewriting the path in place: the timestamp function fetches the
 * stamp text and the insertion does the rest.
 */
#include "signin/platform/FileUtils.h"

#include "signin/platform/ZolFileUtils.h"
#include "signin/platform/ZolTimeUtils.h"

namespace orvex::zol::internal {

void FileUtils::InsertStampBeforeExtension(std::string& path, const std::string& stamp) {
    std::string base;
    ZolFileUtils::GetBaseName(path, base);
    size_t dot = base.rfind('.');
    // A leading dot does not start an extension: for ".profile" dot is 0, so nothing is appended
    // after the stamp.
    bool hasExtension = dot != std::string::npos && dot > 0;
    std::string stem = path;
    ZolFileUtils::RemovePathExtension(stem);
    stem += " " + stamp;
    if (hasExtension) ZolFileUtils::AppendPathExtension(stem, base.substr(dot + 1));
    path = stem;
}

bool FileUtils::AddTimestampToFileName(std::string& path) {
    std::string stamp;
    ZolTimeUtils::GetTimestampString(stamp);
    InsertStampBeforeExtension(path, stamp);
    return true;
}

}  // namespace orvex::zol::internal
