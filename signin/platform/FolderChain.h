#pragma once
// Folder chains below a base folder, made one folder at a time without following a link.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace orvex::zol::internal {

struct FolderOwner {
    uid_t uid;
    gid_t gid;
};

// Opens base, then each component below it, creating missing ones with the mode (exactly, whatever
// the umask). A component that is a link or not a folder stops the walk. When the process runs as
// root, the folders it creates are given to owner. Returns the descriptor of the last folder (the
// caller closes it) or -1 with errno set.
int OpenFolderChain(const std::string& base, const std::vector<std::string>& components, mode_t mode,
                    const std::optional<FolderOwner>& owner);

}  // namespace orvex::zol::internal
