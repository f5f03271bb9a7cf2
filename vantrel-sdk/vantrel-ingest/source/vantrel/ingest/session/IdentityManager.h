#pragma once
// Whether the signed-in user of the authenticated event lines may be tracked: fetches the identity
// profile and the tracking flag for the access token, keeps the latest of each, retries failed
// requests on the session's interval list, and answers the allow decision from the session
// configuration's account allow lists.
//
// Without an access token (no operation of the product sets one) nothing is ever requested and
// fetchInfo answers operation_not_supported. Requests carrying the token go only to https
// endpoints. A status that is neither success nor failure counts as a failure. The destructor
// never throws.
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "vantrel/core/http/Http.h"
#include "vantrel/core/transfer/Executor.h"
#include "vantrel/core/types/Enumerations.h"
#include "vantrel/core/utils/TaskEngine.h"
#include "vantrel/ingest/event/MetaEvent.h"
#include "vantrel/service/ServiceRequests.h"
#include "vantrel/service/TavProfile.h"

namespace vantrel {

class Session;

class IdentityManager {
public:
    enum class RequestType : int32_t { TavProfile = 0, VornTrackingFlag = 1 };

    // The "api" meta event keeps at most this many bytes of a failed answer's body.
    static constexpr size_t kMetaBodyLimit = 1024;

    // The session gives the executor, the configuration provider and the error report.
    explicit IdentityManager(Session& session);
    ~IdentityManager();
    IdentityManager(const IdentityManager&) = delete;
    IdentityManager& operator=(const IdentityManager&) = delete;

    // Assigned by the session before any use.
    std::function<void()> updateStateCallback;
    std::function<void(std::shared_ptr<service::tav::Profile>)> updateTavDataCallback;
    std::function<void(MetaEvent)> logMetaEventCallback;

    // Stops the engines (queued work is dropped) and the requests in progress; nothing runs after.
    void stop();

    // Keeps the first value given.
    void setEnvironment(Environment environment);
    bool hasEnvironment();
    bool hasAccessToken();
    // Success when every record needed is held; operation_in_progress while they are fetched or a
    // retry waits; operation_not_supported without a token.
    std::error_code fetchInfo(bool skipVorn);
    bool isTrackingAllowed();
    void fetchTavProfile();
    void fetchVornTrackingFlag();

    // Tests only: the product never has a token.
    void setAccessTokenForTesting(std::string token);

private:
    void fetchTask(RequestType type);
    void onTavProfileResponse(const service::tav::Profile& profile, const http::Response& response);
    void onVornTrackingFlagResponse(const service::vorn::TrackingFlag& flag, const http::Response& response);
    void responseTask(RequestType type, const http::Response& response,
                      std::shared_ptr<service::tav::Profile> profile,
                      std::shared_ptr<service::vorn::TrackingFlag> flag);
    bool checkAndSetupRetry(const http::Response& response, RequestType type);  // mutex_ held
    bool retryCallback(RequestType type, uint64_t hint, uint32_t attempt);     // mutex_ held
    void doRetry(RequestType type);
    std::shared_ptr<transfer::RequestHandle>& handleOf(RequestType type);
    // mutex_ held; returns the handle it replaced, for the caller to stop once the lock is released.
    std::shared_ptr<transfer::RequestHandle> replaceHandle(RequestType type, std::shared_ptr<transfer::RequestHandle> handle);

    Session& session_;
    SerialQueue taskEngine_;
    std::mutex mutex_;
    std::string accessToken_;
    std::shared_ptr<service::tav::Profile> tavProfile_;
    std::shared_ptr<service::vorn::TrackingFlag> vornTrackingFlag_;
    bool environmentSet_ = false;
    Environment environment_ = Environment::prod;
    std::array<std::unique_ptr<http::RetryHandler>, 2> retryHandlers_;
    std::shared_ptr<transfer::RequestHandle> tavProfileHandle_;
    std::shared_ptr<transfer::RequestHandle> vornTrackingFlagHandle_;
    std::unique_ptr<transfer::ExecutorImpl> executor_;
    Timer timerEngine_;
};

}  // namespace vantrel
