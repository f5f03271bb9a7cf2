// Stand-in for the disk-image tool:
//   info -plist
//   attach <image> [-mountpoint <folder>] [-nobrowse] [-quiet]
//   detach <mount point or device> [-quiet] [-force]
//   create -plist <file> [-payload <file>] <image>
//   create -srcfolder <folder> [-plist <file>] <image>
// An image made from a folder carries it as a squashfs volume; attach mounts that volume read-only
// (platform/diskimage Volume.h) for as long as the process that ran attach lives, and opens the image
// once, as every file read by name is reached (ImageRegistry.h OpenImage; an open descriptor's path
// names that open file). An image without a volume is attached by recording its mount point.
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/diskimage/ImageFile.h"
#include "platform/diskimage/ImageRegistry.h"
#include "platform/diskimage/Volume.h"
#include "platform/folders/Profile.h"
#include "platform/homefiles/FileAtPath.h"
#include "platform/homefiles/HeldFolder.h"
#include "platform/homefiles/HomeFiles.h"
#include "platform/homefiles/MadeFolder.h"
#include "platform/homefiles/ShownPath.h"
#include "platform/ownfiles/ProgramStart.h"
#include "platform/process/Spawn.h"

namespace di = lumaris::platform::diskimage;

namespace {

int Fail(const std::string& verb, const std::string& why) {
    std::cerr << "hdiutil: " << verb << " failed - " << lumaris::platform::homefiles::OneLine(why) << "\n";
    return 1;
}

// An input of create, read as the project reads any file at a path another user may control
// (homefiles::OpenFileAtPath): reached from "/" through no link, from a folder of another user's only
// into what that user owns, taken only as a regular file with one link of root's, the console user's
// or this process's user's, opened without waiting and read up to maxBytes; why is the walk's own
// reason. A relative path is taken from the working folder.
bool ReadInput(const std::string& path, size_t maxBytes, std::string& out, std::string& why) {
    std::string absolute = path;
    if (!path.empty() && path[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) {
            why = std::strerror(errno);
            return false;
        }
        absolute = std::string(cwd) + "/" + path;
    }
    const int fd = lumaris::platform::homefiles::OpenFileAtPath(absolute, &why);
    if (fd < 0) return false;
    bool tooLarge = false;
    const bool read = lumaris::platform::homefiles::ReadOpenFile(fd, maxBytes, out, &tooLarge);
    const int error = errno;
    ::close(fd);
    if (!read) why = tooLarge ? "larger than " + std::to_string(maxBytes) + " bytes" : std::strerror(error);
    return read;
}

int Info(const std::vector<std::string>& args) {
    std::vector<di::AttachedImage> images;
    std::string error;
    if (!di::ListAttachedImages(images, error))
        std::cerr << "hdiutil: " << lumaris::platform::homefiles::OneLine(error) << "\n";
    bool asPlist = false;
    for (const auto& a : args)
        asPlist = asPlist || a == "-plist";
    if (asPlist) {
        std::cout << di::InfoPlist(images);
        return 0;
    }
    for (const auto& img : images) {
        std::cout << "================================================\n"
                  << "image-path      : " << img.imagePath << "\n"
                  << img.devEntry << "\tGUID_partition_scheme\n"
                  << img.devEntry << "s1\t\t" << img.mountPoint << "\n";
    }
    return 0;
}

int Attach(const std::vector<std::string>& args) {
    std::string image, mountPoint;
    bool quiet = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-mountpoint" && i + 1 < args.size()) {
            mountPoint = args[++i];
        } else if (args[i] == "-quiet") {
            quiet = true;
        } else if (!args[i].empty() && args[i][0] == '-') {
            continue;  // -nobrowse, -noverify, -noautoopen: nothing to do here
        } else if (image.empty()) {
            image = args[i];
        } else {
            return Fail("attach", "unexpected argument " + args[i]);
        }
    }
    if (image.empty()) return Fail("attach", "no image given");
    if (mountPoint.empty()) {
        std::string stem = image.substr(image.find_last_of('/') + 1);
        if (auto dot = stem.rfind('.'); dot != std::string::npos && dot > 0) stem.resize(dot);
        mountPoint = lumaris::platform::Profile::Current()->SystemPath("/Volumes/" + stem);
    }
    // Opened once, as every file read by name is reached; from here on the image is this descriptor.
    std::string error, why;
    const int fd = di::OpenImage(image, error);
    if (fd < 0) return Fail("attach", error);
    di::AttachedImage attached;
    di::VolumeLocation where;
    bool ok = false;
    switch (di::CheckVolume(fd, where, why)) {
        case di::VolumeCheck::Bad:
            error = "not recognized: " + image + ": " + why;
            break;
        case di::VolumeCheck::Ok:
            ok = di::AttachVolume(fd, image, mountPoint, where, attached, error);
            break;
        case di::VolumeCheck::None:
            ok = di::AttachImageAt(fd, image, mountPoint, attached, error);
            break;
    }
    ::close(fd);
    if (!ok) return Fail("attach", error);
    if (!quiet) {
        std::cout << attached.devEntry << "          \tGUID_partition_scheme\n"
                  << attached.devEntry << "s1        \t\t" << attached.mountPoint << "\n";
    }
    return 0;
}

int Detach(const std::vector<std::string>& args) {
    std::string target;
    bool quiet = false;
    for (const auto& a : args) {
        if (a == "-quiet") {
            quiet = true;
        } else if (!a.empty() && a[0] == '-') {
            continue;  // -force
        } else if (target.empty()) {
            target = a;
        } else {
            return Fail("detach", "unexpected argument " + a);
        }
    }
    if (target.empty()) return Fail("detach", "no device or mount point given");
    std::string error;
    di::AttachedImage removed;
    if (!di::DetachImage(target, error, &removed)) return Fail("detach", error);
    if (!di::TakeDownVolume(removed, error)) return Fail("detach", error);
    if (!quiet) std::cout << "\"" << target << "\" ejected.\n";
    return 0;
}

// How long mksquashfs may take over a folder.
constexpr auto kSquashBound = std::chrono::minutes(10);

// The squashfs of folder, made by mksquashfs into a fresh file in a private folder of the tool's own
// in the system root's temporary folder (removed before the return): its open descriptor, or -1 (why set). As root the folder
// is read as its owner when that is not root (so only what that person may read goes in).
int MakeSquashfs(const std::string& folder, std::string& why) {
    std::string absolute = folder;
    if (!folder.empty() && folder[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) {
            why = std::strerror(errno);
            return -1;
        }
        absolute = std::string(cwd) + "/" + folder;
    }
    const auto held = lumaris::platform::homefiles::HeldFolder::Open(absolute, {}, &why);
    struct stat st {};
    if (!held.ok() || ::fstat(held.fd(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (why.empty()) why = lumaris::platform::homefiles::ShownPath(absolute) + ": not a folder";
        return -1;
    }
    const bool root = ::geteuid() == 0;
    // In a person's home, or of a person's, the folder is read as that person.
    const auto owner = lumaris::platform::homefiles::ReaderOf(held);
    const uid_t reader = !root ? ::geteuid() : owner ? owner->uid : 0;
    // A private folder of the tool's own in the system root's temporary folder, reached and held by
    // the walks: the file is made, and both removed, through the held folders only.
    unsigned char random[8];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        why = std::string("cannot name a temporary folder: ") + std::strerror(errno);
        return -1;
    }
    std::string name = "hdiutil-";
    for (unsigned char c : random) name += "0123456789abcdef"[c >> 4], name += "0123456789abcdef"[c & 15];
    std::string madeWhy;
    auto made = lumaris::platform::homefiles::MadeFolder::MakeInSystemTemporaryFolder(name, 0700, "a temporary folder",
                                                                                       &madeWhy);
    if (!made.ok()) {
        why = madeWhy.empty() ? std::string("cannot make a temporary folder: ") + std::strerror(errno) : madeWhy;
        return -1;
    }
    static const char kFile[] = "volume.squashfs";
    int fd = ::openat(made.fd(), kFile, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    auto cleanUp = [&]() {
        ::unlinkat(made.fd(), kFile, 0);
        made.Remove();
    };
    if (fd < 0) {
        why = std::string("cannot make a temporary file: ") + std::strerror(errno);
        cleanUp();
        return -1;
    }
    std::optional<lumaris::platform::Person> person;
    if (root) {
        lumaris::platform::homefiles::Owner owner{};
        // The folder's owner, as the user database knows them (root's folder: root).
        struct passwd* pw = ::getpwuid(reader);
        if (pw == nullptr) {
            why = "the folder's owner (" + std::to_string(reader) + ") is not in the user database";
            ::close(fd);
            cleanUp();
            return -1;
        }
        owner = {reader, pw->pw_gid};
        std::vector<gid_t> groups(64);
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count) < 0) {
            groups.resize(static_cast<size_t>(count));
            if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count) < 0) count = 0;
        }
        groups.resize(static_cast<size_t>(std::max(count, 0)));
        person = lumaris::platform::Person{{owner.uid, owner.gid, groups},
                                           {"PATH=/usr/bin:/bin", "HOME=/", "LANG=C"}};
        // The person writes the file only through the descriptor handed down: the folder is root's 0700.
        if (reader != 0 && ::fchown(fd, owner.uid, owner.gid) != 0) {
            why = std::string("cannot hand the temporary file over: ") + std::strerror(errno);
            ::close(fd);
            cleanUp();
            return -1;
        }
    }
    const std::string tool = lumaris::platform::ToolPath("mksquashfs", "/usr/bin/mksquashfs");
    const auto child =
        lumaris::platform::SpawnForPerson({tool, absolute, "/dev/fd/" + std::to_string(fd), "-noappend",
                                           "-no-xattrs", "-no-progress", "-quiet"},
                                          person ? &*person : nullptr, false, {fd});
    int status = 0;
    const bool done = child.ok() &&
                      lumaris::platform::WaitForProgramWithin(child, kSquashBound, status) ==
                          lumaris::platform::ProgramEnd::Ended &&
                      WIFEXITED(status) && WEXITSTATUS(status) == 0;
    cleanUp();
    if (!done) {
        why = child.ok() ? "mksquashfs failed" : "cannot run " + tool + ": " + lumaris::platform::SpawnFailureText(child);
        ::close(fd);
        return -1;
    }
    return fd;
}

int Create(const std::vector<std::string>& args) {
    std::string plistFile, payloadFile, srcFolder, image;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-plist" && i + 1 < args.size()) {
            plistFile = args[++i];
        } else if (args[i] == "-payload" && i + 1 < args.size()) {
            payloadFile = args[++i];
        } else if (args[i] == "-srcfolder" && i + 1 < args.size()) {
            srcFolder = args[++i];
        } else if (image.empty() && !args[i].empty() && args[i][0] != '-') {
            image = args[i];
        } else {
            return Fail("create", "unexpected argument " + args[i]);
        }
    }
    std::string plist, payload;
    if (image.empty() || (plistFile.empty() && srcFolder.empty()) ||
        (!srcFolder.empty() && !payloadFile.empty()))
        return Fail("create",
                    "usage: create -plist <file> [-payload <file>] <image> | create -srcfolder <folder> "
                    "[-plist <file>] <image>");
    std::string why;
    if (!plistFile.empty() && !ReadInput(plistFile, di::kMaxPlistLength, plist, why)) {
        return Fail("create", "cannot read " + plistFile + ": " + why);
    }
    if (!srcFolder.empty()) {
        if (plistFile.empty()) {
            plist =
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict/>\n</plist>\n";
        }
        const int volume = MakeSquashfs(srcFolder, why);
        // The walk's refusal names the folder and why; the other failures are the tool's own.
        if (volume < 0) return Fail("create", "cannot make a volume: " + why);
        const bool written = di::WriteVolumeImageFile(image, plist, volume, why);
        ::close(volume);
        if (!written) return Fail("create", why);
        std::cout << "created: " << image << "\n";
        return 0;
    }
    if (!payloadFile.empty() && !ReadInput(payloadFile, di::kMaxPayloadLength, payload, why)) {
        return Fail("create", "cannot read " + payloadFile + ": " + why);
    }
    if (!di::WriteImageFile(image, plist, payload, &why)) return Fail("create", why);
    std::cout << "created: " << image << "\n";
    return 0;
}

}  // namespace

static int Main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "Usage: hdiutil <verb> <options>\n  verbs: info attach detach create\n";
        return 1;
    }
    const std::string verb = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    try {
        if (verb == "info") return Info(args);
        if (verb == "attach") return Attach(args);
        if (verb == "detach" || verb == "eject") return Detach(args);
        if (verb == "create") return Create(args);
    } catch (const std::exception& e) {
        return Fail(verb, e.what());
    }
    std::cerr << "hdiutil: unknown verb " << verb << "\n";
    return 1;
}

int main(int argc, char** argv) {
    return lumaris::platform::ownfiles::RunProgram({"hdiutil", 1}, argc, argv, Main);
}
