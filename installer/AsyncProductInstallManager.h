#pragma once
// Installs of the products that come with a local package folder.
#include <cstdint>
#include <string>
#include <vector>

class AsyncProductInstallManager {
public:
    void setProductsFolder(const std::string& folder) { productsFolder_ = folder; }
    const std::string& productsFolder() const { return productsFolder_; }

    // Reads "products.xml" of the products folder and appends its driver paths
    // ("//Products/Product/DriverXmlPath"); their count, 0 when the file is missing or invalid.
    int32_t loadProductsXml();
    const std::vector<std::string>& driverPaths() const { return driverPaths_; }

    // Whether the desktop application being installed can install products asynchronously: never
    // in install kind 1; otherwise when its version is 5.1 or later.
    static bool isAsyncInstallSupported(uint32_t installKind, const std::string& targetAppVersion);

private:
    std::string productsFolder_;
    std::vector<std::string> driverPaths_;
};
