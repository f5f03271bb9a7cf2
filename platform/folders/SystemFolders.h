#pragma once
// Machine-wide and per-user folders of the kinds the installer asks for, placed under the profile's
// system root and the console user's home.
#include <optional>
#include <string>

namespace lumaris::platform {

enum class FolderDomain { Local, User };

enum class FolderKind {
    Applications,
    ApplicationSupport,
    Library,
    Users,
    Documents,
    Desktop,
    Downloads,
};

// The folder's path, or nothing when the domain has no such folder (User without a console user,
// Users in the user domain). Nothing is created here.
std::optional<std::string> SystemFolderPath(FolderDomain domain, FolderKind kind);

// Home folder of the console user; nothing when nobody is logged in.
std::optional<std::string> ConsoleUserHome();

// Home folder of the user the process runs as: the profile's "processHome"; else the console user's
// home when that user is the effective user; else the effective user's password entry, placed under
// the system root. Nothing when none names an absolute folder. $HOME is never read.
// Root never takes another user's home as its own: a processHome that is the console user's home
// (that user not being root) or not root's own folder (another user's, reached through a link, below a
// folder of another user's or one that others may write) is passed over for root's password-entry
// home (nothing when that too is not root's own), and the process says so once on standard error.
std::optional<std::string> ProcessUserHome();

namespace testhooks {
// The once-per-process notice of a refused home may be given again.
void ResetFolderNotices();
}  // namespace testhooks

}  // namespace lumaris::platform
