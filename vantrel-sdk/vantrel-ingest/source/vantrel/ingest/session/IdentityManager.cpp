/*
 * Fetches two records with the access token, the identity profile and the tracking flag, and
 * decides from them whether the user may be tracked. A fetch is queued on taskEngine_, where
 * fetchTask sends the request; the answer is queued back to the same engine, where responseTask
 * stores the record, arranges a retry or reports the error, and calls the session's callbacks. A
 * retry waits on timerEngine_ and then queues a new fetch. mutex_ guards the token, records,
 * request handles and retry handlers, and is released before a request is started or stopped and
 * before the callbacks run.
 */
#include "vantrel/ingest/session/IdentityManager.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include <boost/regex.hpp>

#include "vantrel/core/http/JsonResponder.h"
#include "vantrel/core/transfer/Requests.h"
#include "vantrel/core/types/ErrorCategories.h"
#include "vantrel/core/types/Log.h"
#include "vantrel/ingest/event/Attributes.h"
#include "vantrel/ingest/session/Session.h"

namespace vantrel {

namespace {

constexpr const char* kModule = "identitymanager";

// The JSON responder, except that a status that is neither success nor failure fails the request
// with that status instead of leaving it unanswered.
template <class Entity, class Parser>
class IdentityResponder : public http::JsonResponder<Entity, Parser> {
public:
    using http::JsonResponder<Entity, Parser>::JsonResponder;

    // For example, 304 lies in neither 200 to 299 nor 400 to 599, so it ends the request as error
    // 304 of the HTTP category, while 204 and 503 go on to the base class.
    void onCompletion() override {
        const http::Status status = this->response().status;
        const bool decided = (status >= 200 && status <= 299) || (status >= 400 && status <= 599);
        if (!decided) {
            VANTREL_LOG_FN(error, "http", "onCompletion",
                           "HTTP status " << status << " was neither success nor failure; treated as a failure");
            this->onError(std::error_code(static_cast<int>(status), http::httpCategory()));
            return;
        }
        http::JsonResponder<Entity, Parser>::onCompletion();
    }
};

// Starts the request and returns its handle. Success and failure both reach the one callback: a
// failure brings a default-constructed entity, so the receiver must look at response.error before
// using it.
template <class Entity, class Parser>
std::shared_ptr<transfer::RequestHandle> getIdentityEntity(
    transfer::Executor& executor, const http::Request& request,
    std::function<void(const Entity&, const http::Response&)> callback) {
    auto handle = std::make_shared<transfer::RequestHandle>();
    // The handle owns the responder, which holds this lambda; a strong pointer here would be a
    // cycle that keeps the handle alive for good. Once the handle is gone, a late answer is
    // dropped.
    std::weak_ptr<transfer::RequestHandle> weak = handle;
    auto deliver = [weak, callback](const Entity& entity, const http::Response& response) {
        auto owner = weak.lock();
        if (!owner) return;
        owner->response = response;
        if (callback) callback(entity, response);
    };
    handle->setResponder(std::make_unique<IdentityResponder<Entity, Parser>>(
        deliver, [deliver](const std::error_code&, const http::Response& response) { deliver(Entity{}, response); }));
    transfer::detail::start(executor, request, handle);
    return handle;
}

std::string lowerAscii(std::string text) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative char
    // values, which bytes above 127 can be.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool isHttps(const std::string& url) { return lowerAscii(url.substr(0, 8)) == "https://"; }

// Accepts an empty handle. The catch is needed because an exception leaving a noexcept function
// would end the process.
void stopQuietly(const std::shared_ptr<transfer::RequestHandle>& handle) noexcept {
    if (!handle) return;
    try {
        handle->stop();
    } catch (...) {
    }
}

}  // namespace

IdentityManager::IdentityManager(Session& session) : session_(session) {}

IdentityManager::~IdentityManager() { stop(); }

void IdentityManager::stop() {
    // Never lets an exception out: stopping a request that fails is logged and passed over.
    try {
        // The task engine stops first, so that no fetchTask can put a new handle in a slot after
        // the handles are taken below.
        taskEngine_.stop();
    } catch (...) {
    }
    std::shared_ptr<transfer::RequestHandle> profile;
    std::shared_ptr<transfer::RequestHandle> flag;
    {
        std::lock_guard lock(mutex_);
        // Moving the handles out empties the slots under the lock and lets the requests be stopped
        // after it is released.
        profile = std::move(tavProfileHandle_);
        flag = std::move(vornTrackingFlagHandle_);
    }
    stopQuietly(profile);
    stopQuietly(flag);
    try {
        timerEngine_.stop();
    } catch (...) {
    }
}

void IdentityManager::setEnvironment(Environment environment) {
    std::lock_guard lock(mutex_);
    // A later call is ignored even if it names another environment. Until the first call, requests
    // use the default, prod.
    if (environmentSet_) return;
    environment_ = environment;
    environmentSet_ = true;
}

bool IdentityManager::hasEnvironment() {
    std::lock_guard lock(mutex_);
    return environmentSet_;
}

bool IdentityManager::hasAccessToken() {
    std::lock_guard lock(mutex_);
    return !accessToken_.empty();
}

void IdentityManager::setAccessTokenForTesting(std::string token) {
    std::lock_guard lock(mutex_);
    accessToken_ = std::move(token);
}

std::error_code IdentityManager::fetchInfo(bool skipVorn) {
    Environment environment;
    {
        std::lock_guard lock(mutex_);
        environment = environment_;
    }
    VANTREL_LOG(info, kModule, "fetch info for environment=" << toString(environment) << " skip_vorn=" << (skipVorn ? "1" : "0"));
    std::lock_guard lock(mutex_);
    if (accessToken_.empty()) return std::make_error_code(std::errc::operation_not_supported);
    // A handler outlives its response only when a retry was arranged, so a non-null one means that
    // a retry is waiting or its request is still running. A pending flag retry counts here even
    // with skipVorn.
    if (retryHandlers_[0] || retryHandlers_[1]) {
        VANTREL_LOG(info, kModule, "retry request has been scheduled");
        return std::make_error_code(std::errc::operation_in_progress);
    }
    // Only queues the work: fetchTask needs mutex_, held here until the return, so the result
    // below reflects the records held before this call. Asking for a record already held is
    // harmless, as fetchTask then returns early.
    fetchTavProfile();
    if (!skipVorn) fetchVornTrackingFlag();
    // With the profile held and the flag missing, skipVorn gives success, and without it the
    // answer is operation_in_progress.
    if (tavProfile_ && (skipVorn || vornTrackingFlag_)) return {};
    return std::make_error_code(std::errc::operation_in_progress);
}

void IdentityManager::fetchTavProfile() {
    taskEngine_.schedule([this] { fetchTask(RequestType::TavProfile); });
}

void IdentityManager::fetchVornTrackingFlag() {
    taskEngine_.schedule([this] { fetchTask(RequestType::VornTrackingFlag); });
}

// Returns the slot itself, not a copy, so the caller must hold mutex_ for as long as it uses the
// reference.
std::shared_ptr<transfer::RequestHandle>& IdentityManager::handleOf(RequestType type) {
    return type == RequestType::TavProfile ? tavProfileHandle_ : vornTrackingFlagHandle_;
}

std::shared_ptr<transfer::RequestHandle> IdentityManager::replaceHandle(RequestType type,
                                                                       std::shared_ptr<transfer::RequestHandle> handle) {
    auto& slot = handleOf(type);
    std::shared_ptr<transfer::RequestHandle> old = std::move(slot);
    slot = std::move(handle);
    return old;
}

void IdentityManager::fetchTask(RequestType type) {
    const bool profile = type == RequestType::TavProfile;
    std::unique_lock lock(mutex_);
    // Nothing is sent when the record is already held or its request is running, so repeated
    // fetches of one type lead to one request.
    if ((profile ? static_cast<bool>(tavProfile_) : static_cast<bool>(vornTrackingFlag_)) || handleOf(type)) return;
    const Environment environment = environment_;
    const std::string urn = session_.getConfigProvider().read([&](const SessionConfigProvider::Config& c) {
        return (profile ? c.identityEndpoint : c.permissionEndpoint).at(environment).urn;
    });
    const std::string base = service::config::session::endpointUrl(urn);
    // Checked before the request is built, so the token is never put into a request for another
    // scheme. The slot stays empty and no retry is arranged; a later fetchInfo tries again.
    if (!isHttps(base)) {
        VANTREL_LOG(error, kModule, "refusing to send the access token to a non-https endpoint: " << base);
        return;
    }
    // Built while the lock is still held, because accessToken_ is read here.
    const http::Request request = profile ? service::tav::makeProfileRequest(base, accessToken_)
                                          : service::vorn::makeTrackingFlagRequest(base, accessToken_);
    lock.unlock();

    transfer::ExecutorImpl executor(session_.getExecutor());
    std::shared_ptr<transfer::RequestHandle> handle;
    if (profile) {
        handle = getIdentityEntity<service::tav::Profile, service::tav::ProfileParser>(
            executor, request, [this](const service::tav::Profile& p, const http::Response& r) { onTavProfileResponse(p, r); });
    } else {
        handle = getIdentityEntity<service::vorn::TrackingFlag, service::vorn::TrackingFlagParser>(
            executor, request,
            [this](const service::vorn::TrackingFlag& f, const http::Response& r) { onVornTrackingFlagResponse(f, r); });
    }
    lock.lock();
    // The answer is handled by a later task on the same serial queue, so the handle is in its slot
    // before responseTask clears it, even if the answer arrives during the start.
    std::shared_ptr<transfer::RequestHandle> replaced = replaceHandle(type, std::move(handle));
    lock.unlock();
    // Stopped without the lock: stopping a request calls the host's cancel hook.
    stopQuietly(replaced);
}

void IdentityManager::onTavProfileResponse(const service::tav::Profile& profile, const http::Response& response) {
    // The entity is copied because the reference need not outlive this call: on failure it refers
    // to a temporary made in getIdentityEntity.
    auto copy = std::make_shared<service::tav::Profile>(profile);
    taskEngine_.schedule([this, copy, response] { responseTask(RequestType::TavProfile, response, copy, nullptr); });
}

void IdentityManager::onVornTrackingFlagResponse(const service::vorn::TrackingFlag& flag, const http::Response& response) {
    auto copy = std::make_shared<service::vorn::TrackingFlag>(flag);
    taskEngine_.schedule([this, copy, response] { responseTask(RequestType::VornTrackingFlag, response, nullptr, copy); });
}

void IdentityManager::responseTask(RequestType type, const http::Response& response,
                                   std::shared_ptr<service::tav::Profile> profile,
                                   std::shared_ptr<service::vorn::TrackingFlag> flag) {
    const bool success = response.error.value() == 0;
    const bool isProfile = type == RequestType::TavProfile;
    // The entity that comes with a failure is only a default-constructed one. Dropping it keeps it
    // from being stored as a real record, which would stop further fetches and count in
    // isTrackingAllowed.
    if (!success) {
        profile.reset();
        flag.reset();
    }
    bool retried = false;
    std::shared_ptr<transfer::RequestHandle> replaced;
    {
        std::lock_guard lock(mutex_);
        if (isProfile) tavProfile_ = profile;
        else vornTrackingFlag_ = flag;
        // The slot must be emptied before a retry comes due, since fetchTask sends nothing while
        // it holds a handle.
        replaced = replaceHandle(type, nullptr);
        retried = checkAndSetupRetry(response, type);
    }
    stopQuietly(replaced);
    // Called on failure too, then with a null profile. The callbacks run after the record is
    // stored and the lock released, so one that calls isTrackingAllowed sees the new record and
    // does not lock mutex_ twice.
    if (isProfile) updateTavDataCallback(profile);
    if (success) updateStateCallback();

    std::string text;
    // For a fetched profile only the account type goes into the meta event, not the user id. The
    // other cases, a successful tracking flag included, carry the start of the body.
    if (isProfile && success) {
        auto writer = makeJsonStringWriter(text, 6, false);
        writer->write("account_type", profile->accountType);
        json::finishWriter(writer);
    } else {
        text = response.body.substr(0, kMetaBodyLimit);
    }
    logMetaEventCallback(MetaEvent::apiResult(isProfile ? "TAV" : "VORN", response.error, text));

    // An error is reported only once no retry follows, so a failure that a retry may still mend
    // stays out of the session's error report.
    if (retried || success) return;
    // The category is checked because the same number in another category is no HTTP status. A 401
    // gives tav_unauthorized for the profile but plain vorn_error for the flag, whose special case
    // is 400.
    const bool http = response.error.category() == http::httpCategory();
    vantrel_error code;
    if (isProfile) code = http && response.error.value() == 401 ? errc::tav_unauthorized : errc::tav_error;
    else code = http && response.error.value() == 400 ? errc::vorn_bad_request : errc::vorn_error;
    session_.reportError(code);
}

bool IdentityManager::checkAndSetupRetry(const http::Response& response, RequestType type) {
    // One handler per request type, kept from one failed attempt to the next so that its attempt
    // count carries on.
    auto& handler = retryHandlers_[static_cast<size_t>(type)];
    if (!handler) {
        const auto count = static_cast<uint32_t>(
            session_.getConfigProvider().read([](const SessionConfigProvider::Config& c) { return c.retryInterval.size(); }));
        handler = std::make_unique<http::RetryHandler>(
            count, 0, [this, type](uint64_t hint, uint32_t attempt) { return retryCallback(type, hint, attempt); });
    }
    const std::error_code& error = response.error;
    // Errors that are not HTTP client or server errors, such as a failed connection, are
    // registered one by one as they occur, so that the handler may retry them.
    if (error.value() != 0 && !http::isClientOrServerError(error)) {
        VANTREL_LOG(info, kModule, "add retriable error=" << error.category().name() << ":" << error.value());
        handler->addRetriableError(error);
    }
    const bool retry = handler->shouldRetry(response);
    VANTREL_LOG(info, kModule, "will" << (retry ? "" : " not") << " retry request error=" << error.category().name() << ":"
                                      << error.value() << " body=" << response.body.substr(0, kMetaBodyLimit));
    // Dropped after success as well as after the last failure. fetchInfo takes a remaining handler
    // for a pending retry, and the next fetch begins with a fresh count.
    if (!retry) handler.reset();
    return retry;
}

bool IdentityManager::retryCallback(RequestType type, uint64_t hint, uint32_t attempt) {
    // An empty interval list falls back to the built-in one rather than retrying at once.
    uint64_t interval = session_.getConfigProvider().retryInterval(attempt);
    if (interval == 0) {
        const auto builtIn = service::config::session::defaultConfig().retryInterval;
        // The index stops at the last entry: with 3 intervals, attempt 5 uses index 2.
        if (!builtIn.empty()) interval = builtIn[std::min<size_t>(attempt, builtIn.size() - 1)];
    }
    // The longer wait wins: a hint of 5000 and an interval of 2000 give 5000 milliseconds.
    const uint64_t delay = std::max(hint, interval);
    VANTREL_LOG_FN(info, kModule, "operator()", "will retry request after " << delay << " milliseconds");
    // The timer callback only queues a fetch and does not touch mutex_, which is held here.
    timerEngine_.schedule(static_cast<int64_t>(delay), [this, type] { doRetry(type); });
    return true;
}

void IdentityManager::doRetry(RequestType type) {
    VANTREL_LOG(info, kModule, "time to retry request");
    if (type == RequestType::VornTrackingFlag) fetchVornTrackingFlag();
    else if (type == RequestType::TavProfile) fetchTavProfile();
}

bool IdentityManager::isTrackingAllowed() {
    std::string accountType;
    std::string userId;
    bool optedOut = false;
    {
        // Copies what it needs, so that the configuration is read and the patterns are matched
        // without mutex_. With no profile both texts stay empty; with no flag the user does not
        // count as opted out.
        std::lock_guard lock(mutex_);
        if (tavProfile_) {
            accountType = tavProfile_->accountType;
            userId = tavProfile_->userId;
        }
        optedOut = vornTrackingFlag_ && vornTrackingFlag_->isOptOut();
    }
    if (optedOut) return false;
    // Only the account type is lowered, not the list, so an entry with capitals never matches.
    const std::string type = lowerAscii(accountType);
    const auto at = userId.find('@');
    // The domain is what follows the first '@': "u@corp" gives "corp". An id without '@' is used
    // whole.
    const std::string domain = at == std::string::npos ? userId : userId.substr(at + 1);
    return session_.getConfigProvider().read([&](const SessionConfigProvider::Config& c) {
        if (std::find(c.accountTypeAllowList.begin(), c.accountTypeAllowList.end(), type) == c.accountTypeAllowList.end())
            return false;
        // A listed type without a domain entry is allowed for every domain. With an entry, one
        // pattern must match the entire domain, so an empty pattern list refuses all.
        const auto entry = c.accountTypeDomainAllowList.find(type);
        if (entry == c.accountTypeDomainAllowList.end()) return true;
        for (const auto& pattern : entry->second)
            if (pattern && boost::regex_match(domain, *pattern)) return true;
        return false;
    });
}

}  // namespace vantrel
