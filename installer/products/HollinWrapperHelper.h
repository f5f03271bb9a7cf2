#pragma once
// The suite messaging wrapper library ("<desktop common folder>/TQW/HollinWrapper.dylib"): loaded
// once its code signature is checked against the maker's pinned anchor, registered as the client
// "QWDI", and used to send messages to the desktop service ("ODCS"). Received messages go by exact
// topic to the product-install, desktop-service and asynchronous-install managers.
#include <atomic>
#include <string>

#include "foundation/NativeLibrary.h"
#include "installer/products/SuiteMessageRecord.h"
#include "installer/products/SuiteMessageSender.h"

class AsyncProductInstallManager;
class ProductInstallManager;
class QWDManager;

class HollinWrapperHelper : public SuiteMessageSender {
public:
    HollinWrapperHelper();
    // Closes the messaging client and unloads the library.
    ~HollinWrapperHelper() override;
    HollinWrapperHelper(const HollinWrapperHelper&) = delete;
    HollinWrapperHelper& operator=(const HollinWrapperHelper&) = delete;

    // Where received messages go; any may be null (its topics are then dropped).
    void setReceivers(AsyncProductInstallManager* async, QWDManager* qwd, ProductInstallManager* product);

    // Loads the checked library, resolves its three functions and registers the client. True at
    // once when already initialised. A library whose signature is not the maker's is not loaded.
    bool initialize();
    bool isInitialized() const { return initialized_.load(); }
    // Closes the messaging client: no message is received or sent afterwards.
    void shutdown();
    // Sends topic and data (an empty body as ""); only after a successful initialize.
    void sendMessage(const std::string& topic, const std::string& data) override;

    // The receive function handed to the library.
    static void onMessageReceived(SuiteMessageRecord* record);
    // Dispatches one received message by exact topic.
    void dispatch(const std::string& topic, const std::string& data);

    // "<well-known folder 35>/TQW/HollinWrapper.dylib".
    static std::string libraryPath();
    static constexpr const char* kLibraryName = "HollinWrapper.dylib";
    static constexpr const char* kClientName = "QWDI";
    static constexpr const char* kDestination = "ODCS";

private:
    NativeLibrary library_;
    HollinInitializeFunction initialize_ = nullptr;
    HollinCloseFunction close_ = nullptr;
    HollinSendFunction send_ = nullptr;
    std::atomic<bool> initialized_{false};

    std::atomic<AsyncProductInstallManager*> async_{nullptr};
    std::atomic<QWDManager*> qwd_{nullptr};
    std::atomic<ProductInstallManager*> product_{nullptr};
};
