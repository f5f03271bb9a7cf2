#pragma once
// Walks a folder tree that other threads or processes change meanwhile (files written and removed,
// folders emptied and removed): an entry or folder that goes during the walk is passed over, never
// an error. Links are not followed.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <system_error>

namespace lumaris::testing {

// Calls visit for every entry below folder, depth first.
inline void WalkChangingTree(const std::filesystem::path& folder,
                             const std::function<void(const std::filesystem::directory_entry&)>& visit) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::directory_entry entry = *it;
        visit(entry);
        std::error_code typeError;
        if (std::filesystem::is_directory(entry.symlink_status(typeError))) WalkChangingTree(entry.path(), visit);
    }
}

// The regular files below folder.
inline size_t RegularFilesIn(const std::filesystem::path& folder) {
    size_t count = 0;
    WalkChangingTree(folder, [&count](const std::filesystem::directory_entry& entry) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(entry.symlink_status(ec))) ++count;
    });
    return count;
}

}  // namespace lumaris::testing
