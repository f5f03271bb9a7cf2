#include "foundation/BundleUtils.h"

#include <pugixml.hpp>

#include <cstring>

#include "foundation/FileUtils.h"

namespace OOBEUtils {

bool GetBundleShortVersion(std::string bundlePath, std::string& out) {
    if (!AppendPathComponent(bundlePath, "/Contents/Info.plist")) return false;
    bool isFolder = false;
    if (!PathExists(bundlePath, isFolder) || isFolder) return false;

    pugi::xml_document doc;
    if (!doc.load_file(bundlePath.c_str())) return false;
    // The top-level object must be a dictionary.
    pugi::xml_node dict =
        doc.child("plist").find_child([](pugi::xml_node n) { return n.type() == pugi::node_element; });
    if (!dict || std::strcmp(dict.name(), "dict") != 0) return false;
    for (pugi::xml_node key = dict.child("key"); key; key = key.next_sibling("key")) {
        if (std::strcmp(key.child_value(), "CFBundleShortVersionString") != 0) continue;
        pugi::xml_node value = key.next_sibling();
        while (value && value.type() != pugi::node_element)
            value = value.next_sibling();
        if (!value || std::strcmp(value.name(), "string") != 0) return false;
        out = value.child_value();
        return true;
    }
    return false;
}

}  // namespace OOBEUtils
