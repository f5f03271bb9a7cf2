/*
 * Turns queued events into XML posts and matches each answer to its event. queueEvent() enters an
 * event in the pending map and passes it to the worker, which calls back into send() and then
 * removePending(). sendOne() stamps the event, wraps it in a list and repeats the post once when
 * no matching acknowledgement arrives. Configuration, descriptors, pending events and the
 * processor each have their own mutex, because callers and the worker use them at the same time.
 * Where two are held together, processorMutex_ is taken before pendingMutex_.
 */
#include "analytics/ETSManager.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <thread>

#include "analytics/AnalyticsLog.h"
#include "analytics/AsynchEventProcessor.h"
#include "analytics/WorkflowId.h"
#include "foundation/HTTPConnector.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"
#include "foundation/XMLParser.h"

namespace AnalyticsFramework {
namespace {

constexpr int32_t kTrace = 10;
constexpr int32_t kDebug = 20;
constexpr int32_t kInfo = 30;
constexpr int32_t kError = 50;
constexpr int32_t kPostTimeoutSeconds = 30;
// Counts the first post as well, so 2 means one repeat.
constexpr int kPostAttempts = 2;
constexpr useconds_t kPollMicroseconds = 10000;

// Guards the pointer, not the use of the manager: a pointer from getInstance() must not be used
// after deleteInstance().
std::mutex gFrameworkMutex;
ETSManager* gManager = nullptr;

struct Endpoint {
    const char* host;
    const char* path;
};

// Environments 3 and 5 share their hosts with 2 and 4 and differ only in the query, which travels
// as part of the path.
Endpoint EndpointFor(int32_t environment) {
    switch (environment) {
        case 1:
            return {"dev-ets.services.orvex.io", "/hsmessaging/rest"};
        case 2:
            return {"qa-ets.services.orvex.io", "/hsmessaging/rest"};
        case 3:
            return {"qa-ets.services.orvex.io", "/hsmessaging/rest?env=qa2"};
        case 4:
        case 6:
            return {"stage-ets.services.orvex.io", "/hsmessaging/rest"};
        case 5:
            return {"stage-ets.services.orvex.io", "/hsmessaging/rest?env=PR-Prod"};
        default:
            return {"ets.services.orvex.io", "/hsmessaging/rest"};
    }
}

std::string Lower(std::string text) {
    // The character is taken as unsigned because std::tolower is undefined for negative values
    // other than EOF.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::string FormatTimeStamp(std::chrono::system_clock::time_point time) {
    const auto sinceEpoch = time.time_since_epoch();
    // floor rounds down even before the epoch, so the milliseconds stay in 0 to 999: -0.25 s
    // splits into -1 s and 750 ms, where truncation would give a negative fraction.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count();
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm local{};
    if (!localtime_r(&whole, &local)) return {};
    char date[32];
    char zone[16];
    if (std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local) == 0 ||
        std::strftime(zone, sizeof zone, "%z", &local) == 0) {
        return {};
    }
    char text[64];
    // At 1.25 s after the epoch in a +05:30 zone this gives "1970-01-01T05:30:01.250+0530", and
    // the colon is put into the offset afterwards.
    std::snprintf(text, sizeof text, "%s.%03d%s", date, static_cast<int>(millis), zone);
    std::string out = text;
    // "+hhmm" becomes "+hh:mm".
    if (out.size() >= 2) out.insert(out.size() - 2, ":");
    return out;
}

ETSManager* ETSManager::getInstance() {
    std::lock_guard<std::mutex> lock(gFrameworkMutex);
    if (!gManager) gManager = new ETSManager();
    return gManager;
}

void ETSManager::deleteInstance() {
    std::lock_guard<std::mutex> lock(gFrameworkMutex);
    delete gManager;
    gManager = nullptr;
}

ETSManager::~ETSManager() {
    // The worker calls back into this manager, so it has to end while the other members still
    // exist. The processor is moved out first, so the wait for the worker does not hold
    // processorMutex_.
    std::unique_ptr<AsynchEventProcessor> processor;
    {
        std::lock_guard<std::mutex> lock(processorMutex_);
        processor = std::move(processor_);
    }
    if (processor) processor->stop();
}

void ETSManager::log(int32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogLine(logger_.load(), level, "ETSManager", format, args);
    va_end(args);
}

void ETSManager::init(oobe::Logger* logger, int32_t environment, const char* proxyUser, const char* proxyPassword) {
    logger_.store(logger);
    const Endpoint endpoint = EndpointFor(environment);
    {
        std::lock_guard<std::mutex> lock(configMutex_);
        url_ = std::string("https://") + endpoint.host;
        path_ = endpoint.path;
        if (proxyUser) proxyUser_ = OOBEUtils::ToUTF8(proxyUser);
        if (proxyPassword) proxyPassword_ = OOBEUtils::ToUTF8(proxyPassword);
    }
    // The endpoint and credentials are set before the worker exists. On a later call they change
    // for the following posts, while the worker's own log lines keep the logger of the first call.
    std::lock_guard<std::mutex> lock(processorMutex_);
    // A second initialisation keeps the running worker.
    if (!processor_) processor_ = std::make_unique<AsynchEventProcessor>(this, logger);
}

void ETSManager::setProxyCredentials(const std::string& user, const std::string& password) {
    std::lock_guard<std::mutex> lock(configMutex_);
    proxyUser_ = OOBEUtils::ToUTF8(user);
    proxyPassword_ = OOBEUtils::ToUTF8(password);
}

int32_t ETSManager::addClientAppDescriptor(const std::string& name, const std::string& version,
                                           const std::string& prefix, std::string& id) {
    XMLParser parser;
    XMLNode root = nullptr;
    std::string xml;
    // The first step that fails ends the chain, and nothing has been registered by then.
    if (!parser.initWithXMLString("<ClientAppDescriptor/>") || !parser.getRootNode(root) ||
        !parser.addChildToNode("clientAppName", name, root) ||
        !parser.addChildToNode("clientAppVersion", version, root) ||
        !parser.addChildToNode("etsPrefix", prefix, root) || !parser.getXMLString(xml)) {
        log(kError, "Error contructing CAD xml");
        return kAnalyticsXmlFailure;
    }
    std::string guid;
    if (!OOBEUtils::CreateGUID(guid)) return kAnalyticsNoGuid;
    guid = Lower(guid);
    {
        std::lock_guard<std::mutex> lock(descriptorsMutex_);
        descriptors_[guid] = Descriptor{xml, prefix + "." + name + "." + version};
    }
    id = guid;
    return kAnalyticsOk;
}

std::string ETSManager::descriptorKey(const std::string& id) const {
    std::lock_guard<std::mutex> lock(descriptorsMutex_);
    auto it = descriptors_.find(id);
    return it == descriptors_.end() ? std::string() : it->second.key;
}

std::string ETSManager::url() const {
    std::lock_guard<std::mutex> lock(configMutex_);
    return url_;
}

std::string ETSManager::path() const {
    std::lock_guard<std::mutex> lock(configMutex_);
    return path_;
}

void ETSManager::setRetryPause(std::function<void(std::chrono::milliseconds)> pause) {
    std::lock_guard<std::mutex> lock(configMutex_);
    retryPause_ = std::move(pause);
}

int32_t ETSManager::send(const std::vector<AnalyticsData*>& events) {
    if (events.empty()) return kAnalyticsNullArgument;
    int32_t result = kAnalyticsOk;
    for (AnalyticsData* data : events) {
        const int32_t one = data ? sendOne(*data) : kAnalyticsNullArgument;
        // Keeps the first failure but still tries the remaining events: results of 0, -8 and -3
        // return -8.
        if (result == kAnalyticsOk) result = one;
    }
    return result;
}

int32_t ETSManager::sendOne(AnalyticsData& data) {
    AnalyticsEvent& event = data.event();
    const std::string key = descriptorKey(event.descriptorId());
    // Leaves before the event is changed, so an event with an unknown descriptor gets no time
    // stamp or key.
    if (key.empty()) return kAnalyticsUnknownDescriptor;

    // This is the time of sending, not of queuing. It is set once per sendOne() call, so a
    // repeated post carries the same stamp and the same body.
    event.setAttribute("TimeStamp", FormatTimeStamp(std::chrono::system_clock::now()));
    event.setKey(key);
    // A workflow id already set on the event wins; an empty one counts as missing. When
    // GetWorkflowId() yields nothing either, the attribute is not added.
    if (event.attribute("pxbWorkflowID").empty()) {
        const std::string workflowId = GetWorkflowId(kWorkflowId, false);
        if (!workflowId.empty()) event.setAttribute("pxbWorkflowID", workflowId);
    }

    std::string eventXml;
    std::string body;
    XMLParser eventDocument;
    // Destroyed first: it ends up holding the event's element.
    XMLParser listDocument;
    XMLNode eventRoot = nullptr;
    XMLNode listRoot = nullptr;
    // The event is rendered, parsed again as its own document, and its root is then added under
    // the list's root, giving an event element inside eventList.
    if (!event.toXML(eventXml) || !eventDocument.initWithXMLString(eventXml) ||
        !eventDocument.getRootNode(eventRoot) || !listDocument.initWithXMLString("<eventList/>") ||
        !listDocument.getRootNode(listRoot) || !listDocument.addChildToNode(eventRoot, listRoot) ||
        !listDocument.getXMLString(body)) {
        log(kError, "Error contructing raw xml to post to ets");
        return kAnalyticsXmlFailure;
    }

    // Only a post that succeeded without a matching acknowledgement is repeated. A transport
    // failure on either attempt returns its code at once.
    for (int attempt = 1;; ++attempt) {
        bool acknowledged = false;
        const int32_t result = postEvent(body, event.guid(), acknowledged);
        if (result != 0) return result;
        if (acknowledged) {
            log(kInfo, "ETS: Events sent successfully. Response Guid Matched");
            return kAnalyticsOk;
        }
        // With two attempts, the first miss pauses and posts again and the second ends here. The
        // result is still kAnalyticsOk, so callers cannot tell an unacknowledged event from an
        // acknowledged one; only the log does.
        if (attempt >= kPostAttempts) {
            log(kInfo, "ETS: Retrial also failed; Ignoring this event...");
            return kAnalyticsOk;
        }
        log(kInfo, "ETS: Events sent successfully but response didn't come; trying once again...");
        // Copied under the lock and called outside it, so the pause does not block threads that
        // read or change the configuration.
        std::function<void(std::chrono::milliseconds)> pause;
        {
            std::lock_guard<std::mutex> lock(configMutex_);
            pause = retryPause_;
        }
        if (pause)
            pause(std::chrono::seconds(1));
        else
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

int32_t ETSManager::postEvent(const std::string& body, const std::string& guid, bool& acknowledged) {
    HTTPConnector connector;
    HTTPRequestInfo request;
    {
        // The settings are copied together, so a post does not mix old and new values, and the
        // lock is released before the network request.
        std::lock_guard<std::mutex> lock(configMutex_);
        if (!proxyUser_.empty()) connector.SetProxyCredentials(proxyUser_, proxyPassword_);
        request.url = url_;
        request.path = path_;
    }
    connector.SetLogger(logger_.load());
    request.method = "POST";
    request.headers["Content-Type"] = "text/xml";
    request.body = body;
    request.timeoutSeconds = kPostTimeoutSeconds;
    log(kTrace, "Sending event: %s", body.c_str());

    HTTPHeaderMap responseHeaders;
    std::string response;
    const HTTPConnectorResponse result = connector.SendHTTPRequest(request, responseHeaders, response);
    if (result != kHTTPSuccess) {
        log(kError, "SendEvent failed. HTTPConnectorResponse is : %d", result);
        return result;
    }
    log(kDebug, "Events sent successfully");
    // acknowledged stays false here although the result is success, which makes sendOne() try
    // again.
    if (!connector.LastResponseIsData()) return result;
    XMLParser ack;
    std::string ackGuid;
    // The answer must parse, hold an eventGuid at this path and match the GUID that was sent. The
    // comparison is exact, including case.
    acknowledged = ack.initWithXMLString(response) &&
                   ack.stringValueForXQuery("/EventListAck/EventAck/@eventGuid", ackGuid) && ackGuid == guid;
    return result;
}

bool ETSManager::queueEvent(std::shared_ptr<AnalyticsData> data) {
    if (!data) return false;
    // Copied because data is moved into the processor below, while the failure path still needs
    // the id.
    const std::string id = data->id();
    {
        // Entered before the worker can see the event. The other way round, a fast worker could
        // call removePending() first and the entry would stay in the map.
        std::lock_guard<std::mutex> lock(pendingMutex_);
        pending_[id] = data;
    }
    std::lock_guard<std::mutex> lock(processorMutex_);
    if (processor_ && processor_->hasWorker() && processor_->addEvent(std::move(data))) return true;
    removePending(id);
    return false;
}

void ETSManager::removePending(const std::string& id) {
    // Erasing an id that is not in the map does nothing, so a second removal is harmless.
    std::lock_guard<std::mutex> lock(pendingMutex_);
    pending_.erase(id);
}

size_t ETSManager::pendingCount() const {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    return pending_.size();
}

void ETSManager::waitForQueue(int32_t seconds) {
    log(kInfo, "Waiting for maximum %d seconds before discarding all queued up events.", seconds);
    // Held for the whole wait, so queueEvent() blocks and adds nothing to the queue until the rest
    // has been discarded.
    std::lock_guard<std::mutex> lock(processorMutex_);
    if (!processor_) return;
    // Each poll sleeps 10 ms, so 20 seconds give 2000 polls; zero or a negative value discards at
    // once. The product is computed in 64 bits so that large values do not overflow.
    const int64_t polls = seconds > 0 ? static_cast<int64_t>(seconds) * 1000 / 10 : 0;
    for (int64_t i = 0; i < polls && processor_->queueSize() != 0; ++i)
        ::usleep(kPollMicroseconds);
    // Only events still in the queue are dropped. One the worker has already taken is not counted
    // by queueSize(), and the worker removes its pending entry itself.
    const std::vector<std::string> dropped = processor_->discardQueued();
    if (dropped.empty()) return;
    log(kInfo, "Discarding all the queued up events. Total %d events will be discared", static_cast<int>(dropped.size()));
    for (const std::string& id : dropped)
        removePending(id);
}

}  // namespace AnalyticsFramework
