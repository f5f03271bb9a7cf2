#pragma once
// The engine's file-system functions. Paths and names are UTF-8. Codes are errno values unless said
// otherwise. None of them follows a symbolic link when it opens, creates or changes a file.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/homefiles/HeldFolder.h"

namespace gde {

using lumaris::platform::homefiles::HeldFolder;
using FileIdentity = lumaris::platform::homefiles::FileIdentity;

// The mode of every file a run makes (the partial, the resume file and its date, the inflated file,
// the temporary copies): given exactly, whatever the umask.
constexpr mode_t kRunFileMode = 0644;
// The mode of every folder a run makes for its target.
constexpr mode_t kRunFolderMode = 0755;

// A run reaches its target folder once (HeldFolder::Open) and from then on works in it only through
// these functions, by a name below the held folder, never by a path again. In the console user's
// home each call acts as that person (the HeldFolder does it on the calling thread). The run's "own"
// files are those of folder.user(): a regular file with one link of that user's.

// The path name below the folder stands for: for messages and the volume's figures only, never to
// reach the file.
std::string pathIn(const HeldFolder& folder, const std::string& name);
// Why the call on name below the folder that just failed on this thread with error did, in one line
// naming the path: the walk's own reason (HeldFolder::LastRefusal) when it gave one, else the path
// and the system's text for error. Taken right after that call, on the thread that made it.
std::string failureLine(const HeldFolder& folder, const std::string& name, int error);
// Opens the run's own file name with flags (O_CREAT makes a missing one, given exactly
// kRunFileMode; O_TRUNC empties only an accepted file): never through a link nor blocking. Another
// user's file, a second name of a file, a FIFO or a device is refused (EPERM) and left as it is. -1
// with errno set when refused.
int openOwnFile(const HeldFolder& folder, const std::string& name, int flags);
// Whether an entry (not followed) that another user than folder.user() owns is at name: what such a
// user put at one of the download's names.
bool isOtherUsersEntry(const HeldFolder& folder, const std::string& name);
// The one line for another user's entry at one of the run's names: "The file at <path> belongs to
// another user (a file of uid 1001's in a folder of root's; the run takes only root's own files)",
// worded from the one look that found it there. Empty when nothing or the run's own entry is there.
std::string foreignEntryLine(const HeldFolder& folder, const std::string& name);
// What is at name (not followed), for messages: "a link of uid 1000's", "a file of root's", "nothing".
std::string describeEntry(const HeldFolder& folder, const std::string& name);
// The same worded from a look already taken (st).
std::string describeEntry(const struct stat& st);
// Whether anything is at name (not followed).
bool fileExists(const HeldFolder& folder, const std::string& name);
// Whether name (not followed) holds the very file of identity, a regular file; its length in size.
bool holdsFile(const HeldFolder& folder, const std::string& name, const FileIdentity& identity,
               uint64_t* size = nullptr);
// Creates an empty file, emptying the run's own file found there; on failure errorNumber is errno and
// why (when given) says why in one line naming the path (the walk's refusal, HeldFolder::LastRefusal,
// when it refused), as the error log line does. identity (when given) receives the file when this call
// made it, else it is left unknown.
bool createFile(const HeldFolder& folder, const std::string& name, int& errorNumber,
                FileIdentity* identity = nullptr, std::string* why = nullptr);
// Sets the file's length. A missing file is left alone (true). On failure code is the disk-space
// code for the length (classifyDiskError; a refused length, EPERM, kOtherFileSystemCode) and the file
// is deleted. With identity, only that very file is cut: none or another one at name is left as it
// is (false, code EPERM). why (when given) says why in one line naming the path.
bool truncateFile(const HeldFolder& folder, const std::string& name, int64_t& code, uint64_t length,
                  const FileIdentity* identity = nullptr, std::string* why = nullptr);
// Removes the run's own file at name and, when an identity is given, only the very file it names.
// Anything else there (another user's file, a link, a FIFO) is left as it is (false, code EPERM; a
// folder EISDIR). A missing file counts as deleted. No name: code -80. A folder closed for a moment
// (EACCES) is tried again, a bounded few times.
bool deleteFile(const HeldFolder& folder, const std::string& name, int64_t& code,
                const FileIdentity* identity = nullptr);
// Moves source to destination below the folder; an existing destination makes it fail (EEXIST) and
// stays as it is. With identity, only that very file is moved (another one at source: EPERM).
bool renameFile(const HeldFolder& folder, const std::string& destination, const std::string& source,
                int64_t& code, const FileIdentity* identity = nullptr);
// Writes the bytes to a temporary file beside name, flushes it and renames it over name, so that
// name holds either its old or its new content. Only the run's own file at name is replaced: anything
// else there makes the write fail (EPERM) and stays. False for an empty name.
bool writeStringToFile(const HeldFolder& folder, const std::string& name, const std::string& bytes,
                       int& errorNumber, std::string* why = nullptr);
// Receives the next bytes of a file; false (errno kept) when they could not be written.
using PieceWriter = std::function<bool(const char* bytes, size_t size)>;
// writeStringToFile with the bytes coming in pieces: fill writes them through the writer it is given
// and returns false to give up. errorNumber is the errno of a failed write, flush or rename, and 0
// when fill gave up without a failed write.
bool writeFileInPieces(const HeldFolder& folder, const std::string& name,
                       const std::function<bool(const PieceWriter&)>& fill, int& errorNumber,
                       std::string* why = nullptr);
// The same for a file that name must not name yet: once the bytes are flushed, check is given the
// temporary file's name (below the same folder), and only when it passes does the file take name,
// last, by one rename that replaces nothing (EEXIST) and takes only the very file written. The
// temporary name must hold that file (device and inode) right before the check and right after it,
// else nothing is named (EPERM). A file that fails is removed without ever having had the name (and
// another file at its temporary name is left as it is); errorNumber is 0 when fill or check gave up.
// why (when given, for each of them) says why a write failed, as failureLine does.
bool writeNewFileInPieces(const HeldFolder& folder, const std::string& name,
                          const std::function<bool(const PieceWriter&)>& fill,
                          const std::function<bool(const std::string& temporaryName)>& check, int& errorNumber);
// The write functions above write beside name under "<name>.tmp.<pid>.<random>", a name no one can
// make ahead of them (a taken one gets another try). Removes such siblings of name whose process no
// longer runs: only folder.user()'s regular files. Returns how many were removed.
size_t removeStaleTemporarySiblings(const HeldFolder& folder, const std::string& name);

// By path, each a first walk of its own (the folder of path is opened as HeldFolder::Open opens it,
// then the call above runs below it): for callers outside a run's held folder (the package manager's
// work folder).
int openOwnFile(const std::string& path, int flags);
bool isOtherUsersEntry(const std::string& path);
bool deleteFile(const std::string& path, int64_t& code, const FileIdentity* identity = nullptr);
// The device and inode of an open file.
inline FileIdentity identityOf(int fd) {
    return lumaris::platform::homefiles::IdentityOf(fd);
}
// Whether the folder at path is reached by the walk (a target's folders are): the nearest existing
// folder of a target still to be made, whose volume is asked for its free space.
bool directoryExists(const std::string& path);
// Home folder of the console user (the profile's, else the effective user's); always true.
bool getConsoleUserHome(std::string& out);

// Leading decimal integer with optional white space and sign, in 64 bits: "-1" gives all ones,
// values beyond 64 bits give all ones. False when there are no digits (out 0).
bool stringToUInt64(const std::string& text, uint64_t& out);
// True when all count characters are digits and the value fits in 64 bits; else out 0 and false.
bool parseDecimal(const char* characters, size_t count, uint64_t& out);
bool uint64ToString(uint64_t value, std::string& out);
bool copyString(const std::string& text, std::string& out);

namespace testhooks {
// Runs in foreignEntryLine and in the refusal of a taken target, between the look that found the entry
// and the wording of its line (name: the entry's name). nullptr removes it.
void SetBetweenForeignLookAndLine(std::function<void(const std::string& name)> hook);
// Runs the hook above when one is set.
void RunBetweenLookAndLine(const std::string& name);
// Runs before each try to remove a temporary file a failed write made (attempt from 0). nullptr
// removes it.
void SetBeforeRemovingTemporary(std::function<void(int attempt)> hook);
}  // namespace testhooks

}  // namespace gde
