#pragma once
// Installs of the products that come with a local package folder.
#include <cstdint>
#include <string>

class AsyncProductInstallManager {
public:
    void setProductsFolder(const std::string& folder) { productsFolder_ = folder; }
    const std::string& productsFolder() const { return productsFolder_; }

    // Whether the desktop application being installed can install products asynchronously: never
    // in install kind 1; otherwise when its version is 5.1 or later.
    static bool isAsyncInstallSupported(uint32_t installKind, const std::string& targetAppVersion);

private:
    std::string productsFolder_;
};
