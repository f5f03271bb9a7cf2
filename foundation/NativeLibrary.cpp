#include "foundation/NativeLibrary.h"

#include <dlfcn.h>
#include <link.h>

#include <set>

#include "foundation/FoundationLog.h"

NativeLibrary::~NativeLibrary() {
    if (handle_) ::dlclose(handle_);
    handle_ = nullptr;
}

bool NativeLibrary::Load(const std::string& path) {
    // Only a bare name, found by the loader in its own folders: a file by path is loaded through
    // its descriptor (LoadOpenFile) once reached and checked.
    if (path.empty() || path.find('/') != std::string::npos) {
        OOBEUtils::Report(
            nullptr, 40, "NativeLibrary",
            "Refused to load library at path: %s: a path, not a library name; load the open file instead",
            path.c_str());
        return false;
    }
    return LoadFrom(path, path);
}

namespace {

// The loader takes a name it has loaded before for the same library, and a descriptor number is
// reused: the name for fd must be one that no loaded library carries.
std::string UnusedDescriptorPath(int fd) {
    std::set<std::string> loaded;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* names) {
            if (info->dlpi_name) static_cast<std::set<std::string>*>(names)->insert(info->dlpi_name);
            return 0;
        },
        &loaded);
    std::string dots;
    for (;;) {
        std::string path = "/proc/self/fd/" + dots + std::to_string(fd);
        if (!loaded.count(path)) return path;
        dots += "./";
    }
}

}  // namespace

bool NativeLibrary::LoadOpenFile(int fd, const std::string& path) {
    if (fd < 0) return false;
    return LoadFrom(UnusedDescriptorPath(fd), path);
}

bool NativeLibrary::LoadFrom(const std::string& file, const std::string& path) {
    if (handle_) return true;
    handle_ = ::dlopen(file.c_str(), RTLD_NOW);
    if (!handle_) {
        const char* error = ::dlerror();
        OOBEUtils::Report(nullptr, 40, "NativeLibrary", "Unable to load library at path: %s. Error: %s",
                          path.c_str(), error ? error : "");
        return false;
    }
    return true;
}

void* NativeLibrary::GetSymbol(const std::string& name) const {
    if (!handle_) return nullptr;
    return ::dlsym(handle_, name.c_str());
}

void NativeLibrary::Unload() {
    if (handle_ && ::dlclose(handle_) == 0) handle_ = nullptr;
}
