#pragma once
// The products that come with a package besides the requested one ("asynchronous products"):
// read from "products.xml" of the package's products folder, installed one by one with the suite's
// setup tool, or followed through the desktop service's deployment events. A driver path that
// leaves the products folder (through "..", or a link) counts as missing.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class DesktopServiceHost;
class ProductInstallManager;
class QWDManager;

// A deployment event of the desktop service.
struct AsyncProgressMessage {
    enum : int32_t { kStart = 0, kProgress = 1, kEnd = 2, kError = 3, kUnknown = -1 };
    std::string productCode;
    int32_t eventType = kUnknown;
    int32_t progress = 0;
};

class AsyncProductInstallManager {
public:
    // The workflow, the view and the other managers; any may be null (what needs it is skipped).
    void attach(DesktopServiceHost* host, QWDManager* qwd, ProductInstallManager* product);

    void setProductsFolder(const std::string& folder) { productsFolder_ = folder; }
    const std::string& productsFolder() const { return productsFolder_; }

    // Reads "products.xml" of the products folder and appends its driver paths
    // ("//Products/Product/DriverXmlPath"); their count, 0 when the file is missing or invalid.
    int32_t loadProductsXml();
    const std::vector<std::string>& driverPaths() const { return driverPaths_; }

    // Runs the setup tool ("--install=1", "--driverXML=<path>") for each driver path, reporting
    // progress; false when any product failed (the others are still installed).
    bool installAsyncProducts();
    // "<well-known folder 35>/VXBox/Setup".
    static std::string setupToolPath();

    // Whether the desktop application being installed can install products asynchronously: never
    // in install kind 1; otherwise when its version is 5.1 or later.
    static bool isAsyncInstallSupported(uint32_t installKind, const std::string& targetAppVersion);
    // The same for the host's install kind and desktop-application version.
    bool isAsyncInstallSupported();

    // The receive handler of the deployment topic.
    void onProductDeploymentEvent(const std::string& body);
    bool parseAsyncProgressMsg(const std::string& body, AsyncProgressMessage& message);
    void handleAsyncProgress(const AsyncProgressMessage& message);

private:
    // The driver's path with links and ".." resolved, or empty when it leaves the products folder
    // or does not exist.
    std::string resolveDriverPath(const std::string& driverPath) const;

    std::string productsFolder_;
    std::vector<std::string> driverPaths_;
    std::atomic<DesktopServiceHost*> host_{nullptr};
    std::atomic<QWDManager*> qwd_{nullptr};
    std::atomic<ProductInstallManager*> product_{nullptr};
};
