#pragma once
// A dynamic library loaded at run time; the object owns the handle.
#include <string>

class NativeLibrary {
public:
    NativeLibrary() = default;
    ~NativeLibrary();
    NativeLibrary(const NativeLibrary&) = delete;
    NativeLibrary& operator=(const NativeLibrary&) = delete;

    // Every symbol is resolved at once. True without a second load when already loaded.
    // Load takes a bare library name the loader looks up in its own folders; a path is refused.
    bool Load(const std::string& path);
    // Loads the very file open on fd (through /proc/self/fd, under a name no loaded library has);
    // path only names it in the message.
    bool LoadOpenFile(int fd, const std::string& path);
    void* GetSymbol(const std::string& name) const;
    bool IsLoaded() const { return handle_ != nullptr; }
    void Unload();

private:
    bool LoadFrom(const std::string& file, const std::string& path);
    void* handle_ = nullptr;
};
