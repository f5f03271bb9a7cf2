#pragma once
// Work folders of an ingest instance: <storage root>/<configGuid>/v1/<N>, each held with a
// non-blocking exclusive lock while an instance uses it, and the queue folders inside one.
// The configuration guid must be one plain name (invalid_argument otherwise); only real folders
// (not links) named by a plain decimal number are ever candidates, and a lock counts only when the
// path still names the folder that was locked (a folder deleted meanwhile is let go). Folders are
// made 0700.
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "vantrel/core/filesystem/LockedPath.h"
#include "vantrel/core/filesystem/StoragePaths.h"

namespace vantrel::ingest {

enum class PipelineKind : int { meta = 0, auth_invalid = 1, auth = 2, anon_invalid = 3, anon = 4 };

struct StoragePaths : vantrel::StoragePaths {
    // The first numbered folder no other holder has locked, or with create a new one numbered
    // above the highest, returned locked (a LockedPath). Without create and no free folder:
    // empty. With create, failing to lock throws cache_lock_error. Folders named in passOver
    // (full paths) are skipped.
    template <int Version>
    static std::unique_ptr<Path> workPath(const std::string& name, bool create,
                                          const std::set<std::string>& passOver = {});

    static Path instancePath(const std::string& name, bool create);

    // Test seam: called with each candidate folder just before its lock is tried (null: none).
    static void setBeforeLockHook(std::function<void(const Path&)> hook);
    // Test seam: called with each folder whose mode is about to be made owner-only, its descriptor
    // already held (null: none).
    static void setBeforeModeHook(std::function<void(const Path&)> hook);

    static Path metaEventsPath(const Path& workFolder, bool create);
    static Path authInvalidEventsPath(const Path& workFolder, bool create);
    static Path authEventsPath(const Path& workFolder, bool create);
    static Path anonInvalidEventsPath(const Path& workFolder, bool create);
    static Path anonEventsPath(const Path& workFolder, bool create);
    static Path multiPartEventsPath(const Path& workFolder, bool create);
};

template <>
std::unique_ptr<Path> StoragePaths::workPath<1>(const std::string& name, bool create,
                                                const std::set<std::string>& passOver);

}  // namespace vantrel::ingest
