/*
 * Talks to the helper tool in XML frames over one kept connection. launchProcessViaHelperTool
 * builds an action document and hands it to sendMessageToHelperTool, which connects if needed,
 * sends the request, waits for the answer and turns it into a status. connection_ is used only
 * while lock_ is held, so one request finishes before the next begins. The wait settings have a
 * mutex of their own and are copied out before they are used. After a failed or timed-out exchange
 * the connection is dropped and the next request opens a new one.
 */
#include "installer/instances/HelperToolCommunicator.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "foundation/FileUtils.h"
#include "foundation/StringUtils.h"
#include "foundation/XmlDocument.h"
#include "installer/config/ModuleLog.h"
#include "platform/elevation/Elevation.h"
#include "platform/folders/Profile.h"

namespace elevation = lumaris::platform::elevation;

namespace {

constexpr const char* kTag = "HelperToolCommunicator";
constexpr const char* kFailReply = "<output><result>Fail</result></output>";
constexpr int kBlessAttempts = 6;
// Zero-width space between a log text and the XML that follows it.
constexpr const char* kZeroWidthSpace = "\xE2\x80\x8B";

// Separate from lock_, which stays held for a whole exchange, so a setter need not wait for a
// reply to arrive. A request that has already copied its timeout keeps it.
std::mutex& SettingsMutex() {
    static std::mutex m;
    return m;
}

// The unsigned char parameter matters: std::tolower is undefined for most negative values, which a
// plain char above 0x7F can become.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

// Created once on the first call, even when threads race for it, and never deleted, so it stays
// usable while other statics are destroyed at exit.
HelperToolCommunicator* HelperToolCommunicator::getInstance() {
    static HelperToolCommunicator* instance = new HelperToolCommunicator();
    return instance;
}

void HelperToolCommunicator::setReplyTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard<std::mutex> lock(SettingsMutex());
    replyTimeout_ = timeout;
}

void HelperToolCommunicator::setBlessWait(std::chrono::milliseconds helperStart, std::chrono::milliseconds retryPause) {
    std::lock_guard<std::mutex> lock(SettingsMutex());
    helperStartWait_ = helperStart;
    blessRetryPause_ = retryPause;
}

int32_t HelperToolCommunicator::getAuthorizationRef(HelperAuthorization& authorization) {
    YVM_LOG(30, kTag, "Inside getAuthorizationRef");
    authorization.status = elevation::Authorize();
    YVM_LOG(30, kTag, "Inside getAuthorizationRef. Return Status: %ld", static_cast<long>(authorization.status));
    return authorization.status;
}

bool HelperToolCommunicator::isXPCSupported() {
    YVM_LOG(30, kTag, "Inside isXPCSupported");
    const auto parts = OOBEUtils::SplitVersionNumbers(lumaris::platform::Profile::Current()->OsVersion());
    // Missing numbers count as 0: "10" is taken as 10.0 and refused, as is "10.7"; "10.8" passes,
    // and "11" passes on its major number alone.
    const int64_t major = parts.empty() ? 0 : parts[0];
    const int64_t minor = parts.size() > 1 ? parts[1] : 0;
    if (major > 10 || (major == 10 && minor >= 8)) {
        YVM_LOG(10, kTag, "Inside isXPCSupported. XPC is supported on current OS.");
        return true;
    }
    YVM_LOG(30, kTag, "Inside isXPCSupported. XPC is not supported on current OS.");
    return false;
}

// An authorization that never went through getAuthorizationRef still holds its initial -1 and is
// refused here.
bool HelperToolCommunicator::blessHelper(const HelperAuthorization& authorization) {
    YVM_LOG(30, kTag, "Inside blessHelper");
    if (!isXPCSupported() || authorization.status != 0) return false;
    std::chrono::milliseconds startWait;
    std::chrono::milliseconds pause;
    {
        std::lock_guard<std::mutex> lock(SettingsMutex());
        startWait = helperStartWait_;
        pause = blessRetryPause_;
    }
    // The pause follows each failed attempt, the sixth included, so with the default 100 ms a
    // complete failure sleeps 600 ms on top of the time spent in BlessHelper.
    for (int attempt = 0; attempt < kBlessAttempts; ++attempt) {
        if (elevation::BlessHelper(startWait)) {
            YVM_LOG(30, kTag, "Inside blessHelper | SMJobBlessHelper blessed successfully");
            return true;
        }
        std::this_thread::sleep_for(pause);
    }
    YVM_LOG(50, kTag, "Inside blessHelper | Error in blessing SMJobBlessHelper");
    YVM_LOG(50, kTag, "Inside blessHelper | Error: %s", "the helper tool did not answer on its socket");
    return false;
}

bool HelperToolCommunicator::connectToHelperTool() {
    YVM_LOG(10, kTag, "Inside connectToHelperTool");
    if (connection_ >= 0) {
        // An idle connection with something to read, or closed by the tool, is no longer usable.
        struct pollfd p {connection_, POLLIN | POLLRDHUP, 0};
        // With a timeout of 0 poll returns at once, and a result of 0 means open and silent. An
        // event, or the -1 of a poll error, leads to a new connection; unread bytes could
        // otherwise pass for the answer to the next request.
        if (::poll(&p, 1, 0) == 0) return true;
        YVM_LOG(50, kTag, "connection with helper tool invalidated");
        forgetConnection();
    }
    YVM_LOG(10, kTag, "Not connected with tool, establishing connection");
    std::string why;
    connection_ = elevation::ConnectHelper(&why);
    if (connection_ < 0) YVM_LOG(30, kTag, "%s", why.c_str());
    return connection_ >= 0;
}

// Resetting to -1 keeps a descriptor from being closed twice and makes the next request connect
// again.
void HelperToolCommunicator::forgetConnection() {
    if (connection_ >= 0) ::close(connection_);
    connection_ = -1;
}

// In the returned status 0 is not success: kHelperSuccess is 4, and 0 means no connection. The
// service name goes into the log only and does not choose the tool.
int32_t HelperToolCommunicator::sendMessageToHelperTool(const std::string& request, std::string& reply,
                                                        const std::string& service) {
    YVM_LOG(30, kTag, "Method Entry: sendMessageToHelperTool inactionXML = %s with helper %s", request.c_str(),
            service.c_str());
    OOBEUtils::ScopedLock guard(lock_);
    YVM_LOG(10, kTag, "Helper tool Lock acquired");
    connectToHelperTool();
    int32_t status = kHelperNotSuccess;
    // Callers get a well-formed Fail document on each path where no answer arrives; only a
    // received frame replaces it.
    reply = kFailReply;
    if (connection_ < 0) {
        YVM_LOG(50, kTag, "sendMessageToHelperTool failed!");
        status = kHelperNoConnection;
    } else {
        std::chrono::milliseconds wait;
        {
            std::lock_guard<std::mutex> lock(SettingsMutex());
            wait = replyTimeout_;
        }
        XmlDocument requestDoc;
        requestDoc.Create();
        std::string waitForFinish;
        // The request itself decides the wait: a waitForFinish of "true", in any letter case,
        // lifts the reply limit, and other requests queue on lock_ meanwhile. A request that does
        // not parse keeps the normal timeout and is still sent.
        if (requestDoc.LoadString(request) &&
            requestDoc.SelectValue("/action/actionArgs/waitForFinish", waitForFinish) &&
            Lower(waitForFinish) == "true") {
            YVM_LOG(10, kTag, "sendMessageToHelperTool: waitforfinish is true");
            wait = std::chrono::milliseconds(-1);
        }
        std::string answer;
        if (!elevation::SendFrame(connection_, request)) {
            YVM_LOG(50, kTag, "sendMessageToHelperTool ERROR %s:%d", "the request could not be sent", 1);
            status = kHelperTransportError;
            // Part of the frame may already be out, so the stream cannot carry another request.
            forgetConnection();
        } else {
            switch (elevation::ReceiveFrame(connection_, answer, wait)) {
                case elevation::FrameResult::TimedOut:
                    YVM_LOG(50, kTag, "sendMessageToHelperTool: Wait Timed Out");
                    status = kHelperTimedOut;
                    // A late reply must not be taken for the next request's.
                    forgetConnection();
                    break;
                case elevation::FrameResult::Failed:
                    YVM_LOG(50, kTag, "sendMessageToHelperTool ERROR %s:%d", "the connection was lost", 2);
                    status = kHelperTransportError;
                    forgetConnection();
                    break;
                // A whole frame has arrived, so the connection is kept whatever it says.
                // Unparsable text, a missing result or one other than exactly "Success" leaves the
                // status at kHelperNotSuccess (2), with the tool's own text in reply.
                case elevation::FrameResult::Ok: {
                    reply = answer;
                    YVM_LOG(10, kTag, "sendMessageToHelperTool: Response %s!!", reply.c_str());
                    XmlDocument replyDoc;
                    replyDoc.Create();
                    std::string result;
                    if (!replyDoc.LoadString(reply)) {
                        YVM_LOG(50, kTag, "sendMessageToHelperTool initWithXMLString failed for string %s",
                                reply.c_str());
                    } else if (replyDoc.SelectValue("/output/result", result) && result == "Success") {
                        status = kHelperSuccess;
                        YVM_LOG(10, kTag, "sendMessageToHelperTool: Success!!");
                    }
                    break;
                }
            }
        }
    }
    YVM_LOG(30, kTag, "Method Exit: sendMessageToHelperTool retCode = %d", status);
    return status;
}

int32_t HelperToolCommunicator::launchProcessViaHelperTool(const std::string& processPath,
                                                           const std::vector<std::string>& arguments,
                                                           bool waitForFinish, std::string& reply,
                                                           const PathPairs& files, const PathPairs& folders) {
    YVM_LOG(30, kTag, "Method Entry: launchProcessViaHelperTool path = %s", processPath.c_str());
    XmlDocument doc;
    doc.Create();
    doc.LoadString("<action></action>");
    XmlDocument::Node action;
    doc.GetRootElement(action);
    XmlDocument::Node actionArgs;
    XmlDocument::Node cmdArgs;
    XmlDocument::AppendTextElement("actionType", "createProcess", action);
    XmlDocument::AppendTextElement("actionArgs", "", action, &actionArgs);
    XmlDocument::AppendTextElement("cmdArgs", "", actionArgs, &cmdArgs);
    for (const auto& argument : arguments)
        XmlDocument::AppendTextElement("cmdArg", argument, cmdArgs);
    XmlDocument::AppendTextElement("processPath", processPath, actionArgs);
    // sendMessageToHelperTool reads this element back to choose its wait.
    XmlDocument::AppendTextElement("waitForFinish", waitForFinish ? "true" : "false", actionArgs);
    // Without files and folders the element is left out. A files pair of "/a" and "/b" becomes a
    // file entry with source /a and destination /b; folder entries follow the file entries.
    if (!files.empty() || !folders.empty()) {
        XmlDocument::Node dependencies;
        XmlDocument::AppendTextElement("dependencies", "", actionArgs, &dependencies);
        auto add = [&](const char* kind, const PathPairs& pairs) {
            for (const auto& [source, destination] : pairs) {
                XmlDocument::Node entry;
                XmlDocument::AppendTextElement(kind, "", dependencies, &entry);
                XmlDocument::AppendTextElement("source", source, entry);
                XmlDocument::AppendTextElement("destination", destination, entry);
            }
        };
        add("file", files);
        add("folder", folders);
    }
    std::string request;
    doc.ToString(request);
    YVM_LOG(30, kTag, "Inside launchProcessViaHelperTool | Action request passed to QWHelperTool: %s%s",
            kZeroWidthSpace, request.c_str());
    const int32_t status = sendMessageToHelperTool(request, reply, kHelperLabel);
    YVM_LOG(30, kTag, "Inside launchProcessViaHelperTool | Status:%d & Response XML recevied from QWHelperTool: %s%s",
            status, kZeroWidthSpace, reply.c_str());
    return status;
}

// The return value tells only whether the system is new enough; the outcome of the launch goes to
// the log. With no folder to start from, nothing is launched and the result is 4 as well.
int32_t HelperToolCommunicator::reBlessHelperToolUsingPXB() {
    YVM_LOG(30, kTag, "Inside reBlessHelperToolUsingPXB");
    if (!isXPCSupported()) return kHelperNotSuccess;
    std::string folder;
    if (!OOBEUtils::GetWellKnownFolder(37, folder) || folder.empty()) return kHelperSuccess;
    if (folder.back() != '/') folder += '/';
    const std::string path = folder + "Utils/Lumaris Installer.app/Contents/MacOS/Install";
    YVM_LOG(10, kTag, "Inside reBlessHelperToolUsingPXB. Launching executable from path: %s", path.c_str());
    std::string reply;
    // Not waiting for the process keeps the reply under the normal timeout, so lock_ is not held
    // for as long as the installer runs.
    launchProcessViaHelperTool(path, {"--mode=blessHelper"}, false, reply);
    YVM_LOG(10, kTag, "Inside reBlessHelperToolUsingPXB. Response XML: %s", reply.c_str());
    return kHelperSuccess;
}
