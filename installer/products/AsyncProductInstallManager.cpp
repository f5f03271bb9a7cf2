/*
 * Installs the extra products of a package in one of two ways. In the first, the driver paths
 * listed in products.xml are collected and the setup tool is run on each in turn, so the folder
 * must be set and the list loaded before installing. In the second, deployment events arrive as
 * XML text, are parsed, and become progress or a change of workflow state. Both report through the
 * attached host, which this class does not own. The attached pointers are atomic, but the folder
 * and the path list are plain members and must not change during an install.
 */
#include "installer/products/AsyncProductInstallManager.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "foundation/FileUtils.h"
#include "foundation/StringUtils.h"
#include "foundation/XmlDocument.h"
#include "installer/config/ModuleLog.h"
#include "installer/config/YVMUtils.h"
#include "installer/products/DesktopServiceHost.h"
#include "installer/products/ProductInstallManager.h"
#include "installer/products/QWDManager.h"
#include "installer/types/WorkflowTypes.h"

namespace fs = std::filesystem;

namespace {
constexpr const char* kTag = "AsyncProductInstallManager";
constexpr OOBEUtils::WellKnownFolderId kDesktopCommonFolder = 35;
}  // namespace

// Appends to the list, so loading the same file twice would install its products twice. The result
// counts the entries of this read only.
int32_t AsyncProductInstallManager::loadProductsXml() {
    std::string path = productsFolder_;
    // With no folder set the path stays empty, so the name is not looked up relative to the
    // current directory.
    if (!path.empty()) OOBEUtils::AppendPathComponent(path, "products.xml");
    if (!IsFileAt(path)) {
        YVM_LOG(30, kTag, "Couldn't find any product.xml at %s", path.c_str());
        return 0;
    }
    XmlDocument doc;
    doc.Create();
    std::vector<std::string> paths;
    uint32_t count = 0;
    if (!doc.LoadFile(path) || !doc.SelectValues("//Products/Product/DriverXmlPath", paths, &count) ||
        count == 0) {
        YVM_LOG(40, kTag, "Invalid product.xml at %s", path.c_str());
        return 0;
    }
    // Paths are kept as written in the file; resolveDriverPath checks each one just before it is
    // used.
    driverPaths_.insert(driverPaths_.end(), paths.begin(), paths.end());
    YVM_LOG(30, kTag, "Successfully parsed products.xml at %s", path.c_str());
    return static_cast<int32_t>(count);
}

bool AsyncProductInstallManager::isAsyncInstallSupported(uint32_t installKind,
                                                         const std::string& targetAppVersion) {
    if (installKind == 1) return false;
    OOBEUtils::VersionTuple version;
    OOBEUtils::ParseVersion(targetAppVersion, version);
    const int64_t major = version.parts[0];
    const int64_t minor = version.parts[1];
    // Only the first two parts count: 4.9 and 5.0.9 are refused, 5.1 and 6.0 are accepted.
    return major > 5 || (major == 5 && minor > 0);
}

void AsyncProductInstallManager::attach(DesktopServiceHost* host, QWDManager* qwd, ProductInstallManager* product) {
    // Each pointer is stored separately, so methods load the one they need once into a local and
    // test that copy for null. The objects must outlive their use here.
    host_ = host;
    qwd_ = qwd;
    product_ = product;
}

bool AsyncProductInstallManager::isAsyncInstallSupported() {
    DesktopServiceHost* host = host_.load();
    return host && isAsyncInstallSupported(host->installKind(), host->targetAppVersion());
}

std::string AsyncProductInstallManager::setupToolPath() {
    std::string path;
    if (!OOBEUtils::GetWellKnownFolder(kDesktopCommonFolder, path)) return {};
    OOBEUtils::AppendPathComponent(path, "VXBox/Setup");
    return path;
}

std::string AsyncProductInstallManager::resolveDriverPath(const std::string& driverPath) const {
    // The driver must lie inside the products folder by its name: relative, with no "..", and
    // reached by the walks through no link (IsFileAt).
    const fs::path relative = fs::path(driverPath).lexically_normal();
    // Normalising moves any remaining ".." to the front, so testing the first component is enough:
    // "a/../b/d.xml" becomes "b/d.xml" and passes, "a/../../d.xml" becomes "../d.xml" and is
    // refused. The empty test must precede the dereference of begin().
    if (productsFolder_.empty() || relative.empty() || relative.is_absolute() || *relative.begin() == "..")
        return {};
    std::string full = productsFolder_;
    if (!OOBEUtils::AppendPathComponent(full, relative.string()) || !IsFileAt(full)) return {};
    // The tool gets the path that was checked.
    return full;
}

bool AsyncProductInstallManager::installAsyncProducts() {
    YVM_LOG(10, kTag, "Start installing async products...");
    DesktopServiceHost* host = host_.load();
    const std::string tool = setupToolPath();
    // Stays true for an empty list, as there was nothing to fail.
    bool result = true;
    const size_t count = driverPaths_.size();
    // With four entries the first reports 24 before its run and 25 after it, the last 99 and 100.
    // The division is reached only inside the loop, so count is not zero there.
    auto report = [&](size_t index, bool before) {
        float percent = static_cast<float>(index + 1) / static_cast<float>(count) * 100.0f;
        if (before) percent -= 1.0f;
        if (host) host->updateAsyncProgress(static_cast<int>(percent));
    };
    for (size_t i = 0; i < count; ++i) {
        // Used for the log only; the tool is given the checked path.
        std::string full = productsFolder_;
        OOBEUtils::AppendPathComponent(full, driverPaths_[i]);
        YVM_LOG(10, kTag, "Driver xml path for entry %d is %s", static_cast<int>(i), full.c_str());
        report(i, true);
        const std::string checked = resolveDriverPath(driverPaths_[i]);
        if (checked.empty()) {
            YVM_LOG(40, kTag, "Found async product entry %s but path doesn't exist", full.c_str());
            result = false;
        } else {
            uint64_t errorCode = 0;
            int64_t returnCode = -1;
            // Waits for the tool to end, because its return code decides success. Without a host
            // nothing is launched and the entry takes the same failure branch.
            const bool launched =
                host && host->launchProcess(tool, {"--install=1", "--driverXML=" + checked}, true, false, errorCode,
                                            returnCode);
            // The tool ends with 0 when the product is installed.
            if (!launched || returnCode != 0) {
                YVM_LOG(50, kTag,
                        "Error occured while trying to install async product from %s with return code : %d and "
                        "error code : %d",
                        full.c_str(), static_cast<int>(returnCode), static_cast<int>(errorCode));
                result = false;
            } else {
                YVM_LOG(30, kTag, "Successfully installed async product from %s", full.c_str());
            }
        }
        // Reported after failures too, so progress still reaches 100 at the end of the list.
        report(i, false);
    }
    YVM_LOG(10, kTag, "End installing async products...");
    return result;
}

void AsyncProductInstallManager::onProductDeploymentEvent(const std::string& body) {
    AsyncProgressMessage message;
    if (!parseAsyncProgressMsg(body, message)) {
        YVM_LOG(50, kTag, "Not able to parse Async Progress Msg : %s ", body.c_str());
        return;
    }
    // Events for other product codes are dropped without a log line.
    if (message.productCode == "ASYNC") handleAsyncProgress(message);
}

// True means the text was loaded as XML, not that the event is known; an unfamiliar type gives
// kUnknown and is left to handleAsyncProgress.
bool AsyncProductInstallManager::parseAsyncProgressMsg(const std::string& body, AsyncProgressMessage& message) {
    if (body.empty()) {
        YVM_LOG(50, kTag, "Async Msg string is Empty ");
        return false;
    }
    XmlDocument doc;
    doc.Create();
    if (!doc.LoadString(body)) {
        YVM_LOG(50, kTag, "Not able to init with XML String ");
        return false;
    }
    doc.SelectValue("/message/productCode", message.productCode);
    std::string type;
    doc.SelectValue("/message/eventType", type);
    if (type == "Start")
        message.eventType = AsyncProgressMessage::kStart;
    else if (type == "Progress")
        message.eventType = AsyncProgressMessage::kProgress;
    else if (type == "End")
        message.eventType = AsyncProgressMessage::kEnd;
    else if (type == "Error")
        message.eventType = AsyncProgressMessage::kError;
    else
        message.eventType = AsyncProgressMessage::kUnknown;
    if (message.eventType == AsyncProgressMessage::kProgress) {
        std::string progress;
        doc.SelectValue("/message/progress", progress);
        // Text that does not start with a number gives 0. The clamp matters where long is wider
        // than 32 bits.
        const long value = std::strtol(progress.c_str(), nullptr, 10);
        message.progress = static_cast<int32_t>(std::clamp<long>(value, INT32_MIN, INT32_MAX));
    }
    return true;
}

void AsyncProductInstallManager::handleAsyncProgress(const AsyncProgressMessage& message) {
    DesktopServiceHost* host = host_.load();
    if (!host) return;
    // Once an event has moved the state on, later events end here and cannot set it again.
    if (host->workflowState() != INSTALLING_ASYNC_PRODUCT) {
        YVM_LOG(40, kTag, "Got progress message after Async product installation is done.");
        return;
    }
    switch (message.eventType) {
        case AsyncProgressMessage::kStart:
            break;
        case AsyncProgressMessage::kProgress:
            if (message.progress < 100) {
                ProductInstallManager* product = product_.load();
                // Maps the service's 0 to 99 onto 10 to 99: 0 gives 10, 50 gives 55. The bar is
                // left alone while the product manager waits for the user.
                if (!(product && product->isWaitingForUser()))
                    host->updateAsyncProgress(10 + message.progress * 90 / 100);
            } else {
                // A value of 100 or more counts as finished, just like an End event.
                host->setWorkflowState(INSTALL_PRODUCT);
            }
            YVM_LOG(30, kTag, "Async Progress %d", message.progress);
            break;
        case AsyncProgressMessage::kEnd:
        case AsyncProgressMessage::kError:
            // An error also moves on to the requested product, so a failed extra product does not
            // stop the workflow.
            host->setWorkflowState(INSTALL_PRODUCT);
            break;
        default:
            // Leaves the function instead of the switch, so an unknown event does not reset the
            // timer below.
            return;
    }
    if (QWDManager* qwd = qwd_.load()) qwd->resetODSTimer();
}
