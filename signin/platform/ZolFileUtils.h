#pragma once
// The sign-in library's file and path operations. Stateless; failures are reported only by the
// result (in-place operations without a result leave the path unchanged); nothing logs or throws.
//
// Path-text rules: components are separated by "/"; repeated "/" collapse to one and a trailing "/"
// is dropped first; a component's extension follows its last "." (a leading "." alone starts none);
// the parent of a single relative component is "" and the parent of "/" is "/".
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvex::zol::internal {

class ZolFileUtils {
public:
    // Path text.
    static bool AppendPathComponent(std::string& path, const std::string& component);
    static bool GetParentDirectory(std::string& path);
    static void AppendPathExtension(std::string& path, const std::string& extension);
    static void RemovePathExtension(std::string& path);
    static bool ReplacePathExtension(std::string& path, const std::string& extension);
    // The text after the last "." anywhere in the name ("a.b/c" gives "b/c"); false, out unchanged,
    // without a "."; a name ending in "." gives "".
    static bool GetExtension(const std::string& name, std::string& extension);
    static bool IsBareFileName(const std::string& path);
    // The POSIX base name ("/" for "/", "." for "").
    static bool GetBaseName(const std::string& path, std::string& baseName);

    // File system.
    static bool CreateDirectoryTree(const std::string& path);
    static bool IsFileExists(const std::string& path);
    static bool IsDirectoryExists(const std::string& path);
    static bool RenameFile(const std::string& from, const std::string& to);
    static bool RemoveFile(const std::string& path);
    // Size of the item itself (a link is not followed).
    static bool GetFileSize(const std::string& path, uint64_t& size);
    static bool GetFileModificationTime(const std::string& path, uint64_t& seconds);
    // Appends the whole file to text; false, text unchanged, when it cannot be opened or read.
    static bool ReadFileToString(const std::string& path, std::string& text);
    static bool ReadFile(const std::string& path, std::string& text);
    // Replaces the file's content: a temporary file beside it is written, flushed and renamed into
    // place, keeping the old file's mode. False on any error; the old file is then unchanged.
    static bool WriteStringToFile(const std::string& path, const std::string& content);
    // The same for the name in the open folder, never through a link: the file gets the mode given,
    // else a new file 0600 and a replaced one its old mode, whatever the umask; with forConsoleUser a
    // root process gives the file to the console user. False for a link or other non-regular file in
    // its place. The name only ever holds a whole file: nothing is made under it but by the rename.
    static bool WriteStringToFileAt(int dir, const std::string& name, const std::string& content,
                                    bool forConsoleUser, std::optional<mode_t> mode = std::nullopt);
    // False when a file cannot be opened or a read or write fails.
    static bool CopyFile(const std::string& source, const std::string& destination);
    // Appends folder + "/" + name for each entry whose whole name matches a pattern ("*" any run,
    // "?" one character), once per matching pattern. False when the folder cannot be listed (why,
    // when given, says why in one line) or is empty.
    static bool FindFilesMatching(const std::string& folder, const std::vector<std::string>& patterns,
                                  std::vector<std::string>& paths, std::string* why = nullptr);
    // The first line of the file of that name in the system root's "/tmp". Only a regular file, not
    // a link, owned by root or the effective user and writable by nobody else is read.
    static bool ReadTmpFile(const std::string& name, std::string& line);

    static void PrepareFileWrite(const std::string& path);
    static void FinishFileWrite(const std::string& path);
    static void InitializeHook();
};

// The "LIKE" comparison of FindFilesMatching: the whole name against the pattern.
bool LikeMatch(const std::string& name, const std::string& pattern);

}  // namespace orvex::zol::internal
