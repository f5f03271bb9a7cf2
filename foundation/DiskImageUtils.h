#pragma once
// Mounting and unmounting disk images through the disk-image tool (the profile's tools entry
// "hdiutil", else "/usr/bin/hdiutil"). Messages use the class tag "FileUtils" and go to `logger`
// when given.
#include <string>

namespace oobe {
class Logger;
}

namespace OOBEUtils {

// Attaches the image at mountPoint. When that fails, looks for the image among the attached ones
// and reports its existing mount point (mountedHere false). True when usedMountPoint is not empty.
// why (when given) gets the tool's reason of a failed attach.
bool MountDMG(const std::string& imagePath, const std::string& mountPoint, std::string& usedMountPoint,
              bool& mountedHere, oobe::Logger* logger = nullptr, std::string* why = nullptr);

// The same for the image open at imageFd (the caller keeps it open): the tool is given the path that
// names exactly that open file (/proc/<pid>/fd/<n>), so whatever is at the image's name meanwhile is
// never attached. An image that cannot be attached so fails: no attached image is looked up by a name
// (an image attached elsewhere is identified only by its path). imageName is for messages only.
bool MountDMGFile(int imageFd, const std::string& imageName, const std::string& mountPoint,
                  std::string& usedMountPoint, bool& mountedHere, oobe::Logger* logger = nullptr,
                  std::string* why = nullptr);

// The path that names exactly the file open at fd in this process, for a child program.
std::string OpenFilePath(int fd);

// Detaches the volume at mountPoint; true when the tool succeeded.
bool UnmountDMG(const std::string& mountPoint, oobe::Logger* logger = nullptr);

// The mount point of an attached image, from the tool's "info -plist" output (exposed for tests).
// False when the text is not a dictionary with an "images" array, when no image's "image-path"
// equals imagePath (both standardised), or when that image has no entity with a "mount-point".
bool FindMountPointInInfo(const std::string& infoPlist, const std::string& imagePath,
                          std::string& mountPoint);

}  // namespace OOBEUtils
