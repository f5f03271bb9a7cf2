#pragma once
// Installs of the products that come with a local package folder.
#include <string>

class AsyncProductInstallManager {
public:
    void setProductsFolder(const std::string& folder) { productsFolder_ = folder; }
    const std::string& productsFolder() const { return productsFolder_; }

private:
    std::string productsFolder_;
};
