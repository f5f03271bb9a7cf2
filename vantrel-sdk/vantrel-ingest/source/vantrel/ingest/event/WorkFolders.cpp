#include "vantrel/ingest/event/WorkFolders.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>

#include "vantrel/core/filesystem/FileSystem.h"
#include "vantrel/core/types/ErrorCategories.h"
#include "vantrel/core/types/Log.h"
#include "vantrel/core/utils/Strings.h"

namespace vantrel::ingest {
namespace {

bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// "0" or a decimal number without sign or leading zeros that fits 32 bits.
bool IsFolderNumber(const std::string& name) {
    if (name.empty() || name.size() > 10 || (name.size() > 1 && name[0] == '0')) return false;
    if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return std::stoll(name) <= INT32_MAX;
}

void MakePrivateFolders(const Path& folder, int levels) {
    fs::makeDirectories(folder);
    Path level = folder;
    for (int i = 0; i < levels; ++i, level = level.parentPath()) ::chmod(level.string().c_str(), 0700);
}

Path QueueFolder(const Path& workFolder, const char* name, bool create) {
    Path folder = workFolder.join(name);
    if (create) MakePrivateFolders(folder, 1);
    return folder;
}

}  // namespace

Path StoragePaths::instancePath(const std::string& name, bool create) {
    if (!IsPlainName(name)) throw makeSystemError(errc::invalid_argument);
    const Path root = vantrel::StoragePaths::root(false);
    if (root.empty()) return Path();
    Path instance = root.join(name);
    if (create) MakePrivateFolders(instance, 1);
    return instance;
}

template <>
std::unique_ptr<Path> StoragePaths::workPath<1>(const std::string& name, bool create) {
    const Path instance = instancePath(name, false);
    if (instance.empty()) {
        // No home folder: nothing may be stored, and never relative to the working folder.
        if (create) throw makeSystemError(errc::cache_lock_error);
        return nullptr;
    }
    const Path version = instance.join("v") + "1";
    LockedPath held{Path()};
    held.setLocked(true);
    int32_t highest = -1;
    fs::listDirectory(version, [&](const std::string& child) {
        if (!IsFolderNumber(child) || !fs::isDirectory(version.join(child))) return true;
        highest = std::max(highest, utils::stoi(child));
        LockedPath candidate(version.join(child));
        held.swap(candidate);
        return held.isLocked();
    });
    if (!create) return held.hasLockFile() ? std::make_unique<LockedPath>(std::move(held)) : nullptr;
    while (held.isLocked()) {
        if (highest == INT32_MAX) break;
        const Path candidate = version.join(std::to_string(++highest));
        MakePrivateFolders(candidate, 3);
        LockedPath next{Path(candidate)};
        held.swap(next);
    }
    if (held.hasLockFile()) return std::make_unique<LockedPath>(std::move(held));
    VANTREL_LOG(error, "fs", "cannot lock a work folder for name=" << name);
    throw makeSystemError(errc::cache_lock_error);
}

Path StoragePaths::metaEventsPath(const Path& workFolder, bool create) {
    return QueueFolder(workFolder, "meta_events", create);
}
Path StoragePaths::authInvalidEventsPath(const Path& workFolder, bool create) {
    return QueueFolder(workFolder, "auth_invalid_events", create);
}
Path StoragePaths::authEventsPath(const Path& workFolder, bool create) {
    return QueueFolder(workFolder, "auth_events", create);
}
Path StoragePaths::anonInvalidEventsPath(const Path& workFolder, bool create) {
    return QueueFolder(workFolder, "anon_invalid_events", create);
}
Path StoragePaths::anonEventsPath(const Path& workFolder, bool create) {
    return QueueFolder(workFolder, "anon_events", create);
}
Path StoragePaths::multiPartEventsPath(const Path& workFolder, bool create) {
    return QueueFolder(workFolder, "multi_part_events", create);
}

}  // namespace vantrel::ingest
