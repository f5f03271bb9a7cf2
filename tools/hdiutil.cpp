// Stand-in for the disk-image tool over the folder-backed image layer:
//   info -plist
//   attach <image> [-mountpoint <folder>] [-nobrowse] [-quiet]
//   detach <mount point or device> [-quiet] [-force]
//   create -plist <file> [-payload <file>] <image>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/diskimage/ImageFile.h"
#include "platform/diskimage/ImageRegistry.h"
#include "platform/folders/Profile.h"
#include "platform/homefiles/HomeFiles.h"
#include "platform/ownfiles/ProgramStart.h"

namespace di = lumaris::platform::diskimage;

namespace {

int Fail(const std::string& verb, const std::string& why) {
    std::cerr << "hdiutil: " << verb << " failed - " << why << "\n";
    return 1;
}

// An input of create, read as the project reads any file at a path another user may control
// (homefiles::ReadFileAtPath): reached from "/" through no link, taken only as a regular file with one
// link of root's, the console user's or this process's user's, opened without waiting and read up to
// maxBytes. A relative path is taken from the working folder.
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
    bool tooLarge = false;
    if (lumaris::platform::homefiles::ReadFileAtPath(absolute, maxBytes, out, &tooLarge)) return true;
    const int error = errno;
    if (tooLarge)
        why = "larger than " + std::to_string(maxBytes) + " bytes";
    else if (error == ELOOP)
        why = "a link on the way or at the name";
    else if (error == EPERM)
        why = "not a regular file with one link of root's, the console user's or this user's";
    else
        why = std::strerror(error);
    return false;
}

int Info(const std::vector<std::string>& args) {
    std::vector<di::AttachedImage> images;
    std::string error;
    if (!di::ListAttachedImages(images, error)) std::cerr << "hdiutil: " << error << "\n";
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
    di::AttachedImage attached;
    std::string error;
    if (!di::AttachImage(image, mountPoint, attached, error)) return Fail("attach", error);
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
    if (!di::DetachImage(target, error)) return Fail("detach", error);
    if (!quiet) std::cout << "\"" << target << "\" ejected.\n";
    return 0;
}

int Create(const std::vector<std::string>& args) {
    std::string plistFile, payloadFile, image;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-plist" && i + 1 < args.size()) {
            plistFile = args[++i];
        } else if (args[i] == "-payload" && i + 1 < args.size()) {
            payloadFile = args[++i];
        } else if (image.empty() && !args[i].empty() && args[i][0] != '-') {
            image = args[i];
        } else {
            return Fail("create", "unexpected argument " + args[i]);
        }
    }
    std::string plist, payload;
    if (image.empty() || plistFile.empty()) return Fail("create", "usage: create -plist <file> <image>");
    std::string why;
    if (!ReadInput(plistFile, di::kMaxPlistLength, plist, why)) {
        return Fail("create", "cannot read " + plistFile + ": " + why);
    }
    if (!payloadFile.empty() && !ReadInput(payloadFile, di::kMaxPayloadLength, payload, why)) {
        return Fail("create", "cannot read " + payloadFile + ": " + why);
    }
    if (!di::WriteImageFile(image, plist, payload)) return Fail("create", "cannot write " + image);
    std::cout << "created: " << image << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    lumaris::platform::ownfiles::StartProgram();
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
