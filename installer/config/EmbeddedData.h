#pragma once
// Context data carried by the disk image that holds the installer: the base64 JSON document stored
// under "ProductDetails" in the image's property list. The application context wraps these as
// getSelfDmgPath, readEmbeddedDataFromDmg and getEmbeddedData; they log with the class tag
// "ApplicationContext".
#include <string>

namespace EmbeddedData {

// Finds the image that holds the installer bundle (bundlePath; with a sourcePath, the bundle of
// the same name in that folder): the removable volume under "/Volumes" whose copy of the bundle
// has the same contents, and the image the image tool reports attached there. On failure
// imagePath is empty; volumePath keeps the volume when one was found.
bool GetSelfDmgPath(const std::string& sourcePath, const std::string& bundlePath, std::string& imagePath,
                    std::string& volumePath);

// The base64 text stored under "ProductDetails" in the property list of the installer's image.
// Fills installerDmgPath and volumePath as GetSelfDmgPath does. The image is opened read-only.
bool ReadEmbeddedDataFromDmg(const std::string& sourcePath, const std::string& bundlePath,
                             std::string& installerDmgPath, std::string& volumePath, std::string& base64);

// The decoded context data (the JSON text, byte for byte); `data` is assigned only on success.
bool GetEmbeddedData(const std::string& sourcePath, const std::string& bundlePath,
                     std::string& installerDmgPath, std::string& volumePath, std::string& data);

// The text between the first "<string>" after the first "<key>ProductDetails</key>" and the next
// "</string>"; no XML unescaping or whitespace handling.
bool FindProductDetails(const std::string& plist, std::string& value);

// Whether both paths name regular files of equal bytes. Neither is followed as a link or waited on
// (a FIFO or a device is refused after its opening, which does not block), and no more is read than
// the files' length when opened.
bool FilesEqual(const std::string& a, const std::string& b);

// Whether two paths have equal contents: the same file, or files of equal bytes, or links with the
// same target, or folders whose entries have equal contents. Links are compared, not followed: each
// path's folder is reached by the walks (HeldFolder::Open) and the trees are read by descriptors.
bool ContentsEqual(const std::string& a, const std::string& b);

}  // namespace EmbeddedData
