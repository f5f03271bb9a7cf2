#include "foundation/NativeLibrary.h"

#include <dlfcn.h>

#include "foundation/FoundationLog.h"

NativeLibrary::~NativeLibrary() {
    if (handle_) ::dlclose(handle_);
    handle_ = nullptr;
}

bool NativeLibrary::Load(const std::string& path) {
    return LoadFrom(path, path);
}

bool NativeLibrary::LoadOpenFile(int fd, const std::string& path) {
    if (fd < 0) return false;
    return LoadFrom("/proc/self/fd/" + std::to_string(fd), path);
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
