#pragma once
// The engine's file-system functions. Paths are UTF-8. Codes are errno values unless said otherwise.
// None of them follows a symbolic link at the final path component when it creates or changes a file.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace gde {

// Opens a file of the download's own (the partial, the resume file) at path with flags: never
// through a link nor blocking. A file that is there must be a regular file with one link of this
// process's user: another user's file (root's run does not take the console user's either), a second
// name of a file, a FIFO or a device is refused (EPERM) and left as it is. O_TRUNC empties only an
// accepted file; with O_CREAT a missing file is made. -1 with errno set when refused.
int openOwnFile(const std::string& path, int flags);
// Whether an entry is at path (not followed) that another user owns: what such a user put at one of
// the download's names (a shared folder).
bool isOtherUsersEntry(const std::string& path);
// The device and inode of a file the run opened or made.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool known = false;
};
FileIdentity identityOf(int fd);
FileIdentity identityOf(const std::string& path);
// Creates an empty file, replacing an existing one; on failure errorNumber is errno.
bool createFile(const std::string& path, int& errorNumber);
// Sets the file's length. A missing file is left alone (true). On failure code is the disk-space
// code for the length (classifyDiskError) and the file is deleted.
bool truncateFile(const std::string& path, int64_t& code, uint64_t length);
// Removes the download's own file at path: only this process's user's regular file, looked at below
// its folder without following a link, and, when an identity is given, only the very file it names.
// Anything else at the name (another user's file in a shared folder, a link, a FIFO) is left as it is
// (false, code EPERM). A missing file counts as deleted. No path: code -80.
bool deleteFile(const std::string& path, int64_t& code, const FileIdentity* identity = nullptr);
bool fileExists(const std::string& path);
bool createDirectory(const std::string& path, int64_t& code);
// A folder a run made, as it made it.
struct MadeFolder {
    std::string path;
    FileIdentity identity;
};
// Creates the folder and its missing parents one at a time through descriptors; made receives those
// it made, outermost first (also when a later one fails). A link on the way is followed only when it
// is root's or this process's user's; another user's is refused (code EPERM, why says which).
bool createDirectories(const std::string& path, int64_t& code, std::vector<MadeFolder>& made,
                       std::string* why = nullptr);
// Removes the folders a run made, deepest first, each only while its name still refers to the very
// folder made and it is empty; stops at the first that stays. Returns how many were removed.
size_t removeMadeFolders(const std::vector<MadeFolder>& made);
// Removes a file or a folder tree (links inside are removed, not followed).
bool removeDirectory(const std::string& path, int64_t& code);
bool directoryExists(const std::string& path);
// Moves source to destination, both looked up in their folders held open; an existing destination
// makes it fail (EEXIST).
bool renameFile(const std::string& destination, const std::string& source, int64_t& code);
// Writes the bytes to a temporary file beside path, flushes it and renames it over path, so that
// path holds either its old or its new content. False for an empty path.
bool writeStringToFile(const std::string& path, const std::string& bytes);
// The same, with the errno of a failure.
bool writeStringToFile(const std::string& path, const std::string& bytes, int& errorNumber);
// Receives the next bytes of a file; false (errno kept) when they could not be written.
using PieceWriter = std::function<bool(const char* bytes, size_t size)>;
// writeStringToFile with the bytes coming in pieces: fill writes them through the writer it is given
// and returns false to give up. errorNumber is the errno of a failed write, flush or rename, and 0
// when fill gave up without a failed write.
bool writeFileInPieces(const std::string& path, const std::function<bool(const PieceWriter&)>& fill,
                       int& errorNumber);
// The same for a file that path must not name yet: once the bytes are flushed, check is given the
// temporary file's path, and only when it passes does the file take path, last, by renameFile (an
// existing file at path: EEXIST). A file that fails is removed without ever having had the name;
// errorNumber is 0 when fill or check gave up.
bool writeNewFileInPieces(const std::string& path, const std::function<bool(const PieceWriter&)>& fill,
                          const std::function<bool(const std::string&)>& check, int& errorNumber);
// The write functions above write beside path under "<path>.tmp.<pid>.<random>", a name no one can
// make ahead of them (a taken one gets another try). Removes such siblings of path whose process no
// longer runs: only this user's regular files, looked at below the folder without following a link.
// Returns how many were removed.
size_t removeStaleTemporarySiblings(const std::string& path);
// Home folder of the console user (the profile's, else the effective user's); always true.
bool getConsoleUserHome(std::string& out);

// Leading decimal integer with optional white space and sign, in 64 bits: "-1" gives all ones,
// values beyond 64 bits give all ones. False when there are no digits (out 0).
bool stringToUInt64(const std::string& text, uint64_t& out);
// True when all count characters are digits and the value fits in 64 bits; else out 0 and false.
bool parseDecimal(const char* characters, size_t count, uint64_t& out);
bool uint64ToString(uint64_t value, std::string& out);
bool copyString(const std::string& text, std::string& out);

}  // namespace gde
