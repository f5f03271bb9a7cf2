#pragma once
// The installer's only door to the sign-in controller: builds the library configuration, owns the
// controller and turns its asynchronous requests into blocking calls with time-outs (through the
// pending-call table). Failures return false or empty values, set a short error text and send one
// ingest error event (subcategory "Boot Strap", code 705, type "yvm"); nothing throws.
//
// Thread safety: the operations may be called from any thread (one storeDeviceToken at a time).
// The controller's callbacks reach the wrapper through a link the destructor clears before it
// stops the controller; a callback arriving after that does nothing.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "foundation/Lock.h"
#include "installer/signin/ZOLApiManager.h"

class ConfigXml;

namespace orvex::zol {
class ZolAppLibConfig;
}
namespace orvex::zolcontroller {
class ZolController;
class ZolLibApi;
}

// The network as the sign-in workflows saw it.
enum NetworkState : int32_t {
    kNetworkStateUnknown = 0,
    kNetworkStateReachable = 1,
    kNetworkStateProxyAuth = 2,
    kNetworkStateOffline = 3,
};

// Outcome of a sign-in page request: 0 URL ready, 1 user already signed in, -1 failed (text says why).
struct SignInResult {
    int32_t code = 0;
    std::string text;
};

class ZOLWrapper {
public:
    struct Timeouts {
        int32_t initializeProfileMs = 60000;
        int32_t getTAVProfileMs = 200000;
        int32_t storeDeviceTokenMs = 200000;
        int32_t getSUSIURLMs = 70000;
    };
    // What the wrapper reads of the installer around it.
    struct Context {
        const ConfigXml* config = nullptr;          // required; must outlive the wrapper
        std::function<std::string()> locale;         // "en_US" when empty
        std::function<bool()> ssoInfoShown;          // the welcome screen announced browser sign-in
        Timeouts timeouts;
        // The library behind the controller; the product's library when empty.
        std::function<std::unique_ptr<orvex::zolcontroller::ZolLibApi>()> makeLibrary;
    };

    explicit ZOLWrapper(Context context);
    // Stops the controller (its tasks and callbacks end) before the table goes.
    ~ZOLWrapper();
    ZOLWrapper(const ZOLWrapper&) = delete;
    ZOLWrapper& operator=(const ZOLWrapper&) = delete;

    // Creates and starts the controller; false when it already exists or no configuration results.
    bool initializeZolWrapper(const std::string& clientId, const std::string& clientSecret, const std::string& scope);
    // Waits for the first profile or workflow callback after start; false on time-out.
    bool waitForZOLReadyCB();
    int32_t getNetworkState();
    bool setProxyCredentials(const std::string& user, const std::string& password, bool saveOnDisk);
    bool getProxyCredentials(std::string& user, std::string& password);
    bool getTAVDeviceID(std::string& deviceId);
    bool getUserGuid(std::string& userGuid);
    bool isDeviceTokenPresent();
    // The identity service's token response of the signed-in user (access token and profile fields).
    bool getTAVProfile(std::string& profile, std::string& error);
    // The sign-in page URL; code 1 when somebody is signed in already.
    bool _getSUSIURL(std::string& url, SignInResult& info);
    // Hands a finished sign-in page's code (or a browser sign-in's device token) to the library and
    // waits for the signed-in profile.
    bool storeDeviceToken(const std::string& token, std::string& error);

    // The library configuration for the installer; null when none can be made.
    std::unique_ptr<orvex::zol::ZolAppLibConfig> initZolAppLibConfig(const std::string& clientId,
                                                                       const std::string& clientSecret,
                                                                       const std::string& scope) const;
    // The workflow text's sign-in page URL: true only for the embedded sign-in workflow with a URL.
    bool parseWorkflowResultForSUSI(const std::string& workflow, std::string& url, std::string& error);
    bool addWorkflowresultToMap(int32_t key, const std::string& text);
    std::string getWorkflowresultFromMap(int32_t key);

    // Controller callbacks (request id); public for the tests.
    void _ProfileReadyCallback(unsigned long requestId);
    void _WorkflowReadyCallback(unsigned long requestId);
    void GetTavAccessToken_profileNotifier(unsigned long requestId);
    // The profile read's token request answered with a workflow (a jump URL): the read ends with
    // that request's status instead of waiting for data that never comes.
    void GetTavAccessToken_workflowNotifier(unsigned long requestId);
    // The workflow callback's work on the request's workflow text.
    void onWorkflow(const std::string& workflow);

    bool hasController() const { return controller_ != nullptr; }
    orvex::zolcontroller::ZolController* controller() { return controller_.get(); }

private:
    // Shared with the callbacks the controller holds: null once the wrapper starts to go.
    struct Link {
        std::shared_mutex mutex;
        ZOLWrapper* wrapper = nullptr;
    };
    static std::function<void(unsigned long)> Through(const std::shared_ptr<Link>& link,
                                                      void (ZOLWrapper::*callback)(unsigned long));
    void sendZOLErrorEvent(const std::string& api, int32_t code, const std::string& description,
                           const std::string& value);

    Context context_;
    std::unique_ptr<orvex::zol::ZolAppLibConfig> config_;
    std::unique_ptr<orvex::zolcontroller::ZolController> controller_;
    std::unique_ptr<ZOLApiManager> apiManager_;
    OOBEUtils::Lock workflowLock_;
    std::map<int32_t, std::string> workflowResults_;
    std::atomic<int32_t> networkState_{kNetworkStateUnknown};
    std::atomic<bool> userAlreadySignedIn_{false};
    std::shared_ptr<Link> link_;
    std::mutex startMutex_;
};
