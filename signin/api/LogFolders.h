#pragma once
// The library log folder and the console user's Logs folder, held open for as long as this object
// lives. Every log file is listed, examined, read, renamed and removed through these descriptors by
// its bare name: never by a path, never through a link, and only when it is a regular file of the
// user (the console user; without one, the process user) with a single link. A folder swapped or replaced by
// a link after opening changes nothing here.
//
// Files are named by their full path (the folder's path, "/", the name); a path that is not an entry
// of one of the two folders names nothing.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex::zol {

class LogFolders {
public:
    // At most this many matching entries are listed from one folder.
    static constexpr size_t kMostListed = 10000;

    // Opens whichever of the two folders can be opened (the library log folder is made when missing).
    LogFolders();
    ~LogFolders();
    LogFolders(const LogFolders&) = delete;
    LogFolders& operator=(const LogFolders&) = delete;

    // Full paths of the user's regular files whose names match a pattern ("*" any run, "?" one
    // character), the library log folder first, once per matching pattern.
    std::vector<std::string> List(const std::vector<std::string>& patterns) const;
    bool Size(const std::string& path, uint64_t& size) const;
    // The whole text, when the file is at most maxBytes long.
    bool Read(const std::string& path, uint64_t maxBytes, std::string& text) const;
    bool Remove(const std::string& path) const;
    // Renames the file to another name of the same folder, replacing what is there.
    bool Rename(const std::string& from, const std::string& to) const;

private:
    struct Folder {
        std::string path;
        int fd;
    };
    // The folder descriptor and bare name of a path, or false.
    bool Locate(const std::string& path, int& fd, std::string& name) const;
    // The file opened for reading when it is one of the user's (st filled in), else -1.
    int Open(const std::string& path, struct stat& st) const;

    std::vector<Folder> folders_;
};

}  // namespace orvex::zol
