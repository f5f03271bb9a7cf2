#pragma once
// Work folders of an ingest instance: <storage root>/<configGuid>/v1/<N>, each held with a
// non-blocking exclusive lock while an instance uses it, and the queue folders inside one.
// The configuration guid must be one plain name (invalid_argument otherwise). Each level below the
// storage root is reached from the held root through the one above it by storeLevel, never through
// a link, by the writer and the readers alike: a configuration folder or "v1" that is a link, or is
// not the SDK's own, leaves nothing stored (the log says why). Only real folders named by a plain
// decimal number are ever candidates (a link so named is passed over, logged with why, and so is a
// work folder whose queue folder is a link), and a lock counts only when the path still names the
// folder that was locked (a folder deleted meanwhile is let go). Folders are made 0700.
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "platform/homefiles/HeldFolder.h"
#include "vantrel/core/filesystem/LockedPath.h"
#include "vantrel/core/filesystem/StoragePaths.h"

namespace vantrel::ingest {

enum class PipelineKind : int { meta = 0, auth_invalid = 1, auth = 2, anon_invalid = 3, anon = 4 };

struct StoragePaths : vantrel::StoragePaths {
    // The first numbered folder no other holder has locked, or with create a new one numbered
    // above the highest, returned locked (a LockedPath). Without create and no free folder:
    // empty. With create, failing to lock throws cache_lock_error, its text saying why (the level
    // refused, no number left, ...). Folders named in passOver
    // (full paths) are skipped.
    template <int Version>
    static std::unique_ptr<Path> workPath(const std::string& name, bool create,
                                          const std::set<std::string>& passOver = {});

    static Path instancePath(const std::string& name, bool create);

    // The work folder workPath locked, held through its lock's own descriptor (not reached again):
    // its queue folders are reached from it by storeLevel. Not ok() for a path not locked so.
    static lumaris::platform::homefiles::HeldFolder heldWorkFolder(const Path& work);

    // One level of the stores (a configuration folder, its "v1", a work folder, a queue folder) below
    // a held folder, held: never through a link, taken only as a folder of the held folder's user's
    // that no other user may change (HeldFolder::OpenFolder), made 0700 below the held folder when
    // missing and create is set. Not ok() with errno set; why (when given) says what was refused in
    // one line ("a link, never followed"), and stays empty when the level is missing.
    static lumaris::platform::homefiles::HeldFolder storeLevel(
        const lumaris::platform::homefiles::HeldFolder& folder, const std::string& name, bool create,
        std::string* why = nullptr);

    // Test seam: called with each candidate folder just before its lock is tried (null: none).
    static void setBeforeLockHook(std::function<void(const Path&)> hook);
    // Test seam: called with each queue folder whose mode is about to be made owner-only, its
    // descriptor already held (null: none).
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
