// Starting the elevated child: administrator rights, the child's command line, and the start
// through the helper tool or, failing that, directly through the elevation layer.
#include <algorithm>

#include "foundation/CommandLineParser.h"
#include "foundation/FileUtils.h"
#include "foundation/StringUtils.h"
#include "foundation/XmlDocument.h"
#include "installer/app/ApplicationContext.h"
#include "installer/instances/HelperToolCommunicator.h"
#include "installer/instances/MessageGateway.h"
#include "installer/config/ModuleLog.h"
#include "platform/bundle/MainBundle.h"
#include "platform/elevation/Elevation.h"
#include "platform/process/ProcessTable.h"

namespace {

// Log tag shared by the lines of both start paths and of the separate blessing, so one start can
// be followed through the log from authorization to fallback.
constexpr const char* kTag = "MessageGatewayMac";

// Asks for administrator rights; false (logged) when they were not given.
bool Authorize(HelperAuthorization& authorization) {
    // Two kinds of refusal come back here: the user's cancel has its own status and log line, and
    // other non-zero values are logged with their number. Callers see false for both and stop.
    const int32_t status = HelperToolCommunicator::getInstance()->getAuthorizationRef(authorization);
    if (status == lumaris::platform::elevation::kAuthorizationCanceled) {
        YVM_LOG(50, kTag, "Authorization cancelled by user");
        return false;
    }
    if (status != 0) {
        YVM_LOG(50, kTag, "Unable to create authorization (%d)", status);
        return false;
    }
    return true;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can have.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

// Builds a fresh list on each call, with a new GUID as pipe name. The name is stored in pipeName_
// as well as put in the list, so the two agree only for the latest call: a list built earlier
// names a pipe that pipeName_ no longer holds.
void MessageGateway::buildChildArguments(std::vector<std::string>& arguments) {
    ApplicationContext* ctx = ApplicationContext::getInstance();
    arguments.clear();
    std::string guid;
    OOBEUtils::CreateGUID(guid);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pipeName_ = guid;
    }
    arguments.push_back("--pipename=" + guid);
    arguments.push_back("--locale=" + ctx->locale);
    std::string test;
    // The test argument is handed on only when this process was given one; the child otherwise
    // gets just the pipe name and the locale.
    if (ctx->arguments.GetValue("test", test)) arguments.push_back("--test=" + test);
}

// A path set in childExecutable_ wins over the running bundle's own executable. Without either the
// result is an empty string, which the callers pass on unchecked.
std::string MessageGateway::childExecutable() const {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!childExecutable_.empty()) return childExecutable_;
    }
    auto bundle = lumaris::platform::MainBundle();
    return bundle ? bundle->executablePath : std::string();
}

// Tries the helper tool first and goes to elevateAndLaunchProcessFallback at each later failure:
// blessing, sending, an unreadable reply, or a reply that reports no success. Refused rights are
// the exception: they end the start with false and no fallback.
bool MessageGateway::elevateAndLaunchProcess() {
    ApplicationContext* ctx = ApplicationContext::getInstance();
    lumaris::platform::ActivateApplication(::getpid());
    HelperAuthorization authorization;
    if (!Authorize(authorization)) return false;

    std::vector<std::string> arguments;
    buildChildArguments(arguments);
    const std::string executable = childExecutable();
    HelperToolCommunicator* helper = HelperToolCommunicator::getInstance();
    // The list built above is dropped on this path. The fallback gets only the executable and
    // builds its own list, so the child is told the pipe name that pipeName_ then holds.
    if (!helper->blessHelper(authorization)) {
        YVM_LOG(50, kTag, "Failed to bless helper tool.");
        return elevateAndLaunchProcessFallback(executable);
    }
    HelperToolCommunicator::PathPairs files;
    // Each pair holds a source path and the destination it is copied to. Other install kinds send
    // an empty list.
    if (ctx->installKind == kInstallKindESD) {
        std::string folder;
        OOBEUtils::GetWellKnownFolder(20, folder);
        const std::string voz = folder + "/resources/OrvexVOZ.dylib";
        files.emplace_back(voz, "resources");
        YVM_LOG(30, kTag, "ESD mode: passing VOZ path to copy to resources %s", voz.c_str());
    }
    std::string reply;
    const int32_t status = helper->launchProcessViaHelperTool(executable, arguments, false, reply, files, {});
    // This status speaks for the exchange with the tool. Whether the child was started stands in
    // the XML reply, so both have to be checked.
    if (status != kHelperSuccess) {
        YVM_LOG(50, kTag, "Failure returned by launchElevatedProcessViaHelperTool. Status: %d", status);
        return elevateAndLaunchProcessFallback(executable);
    }
    XmlDocument doc;
    doc.Create();
    std::string result;
    if (!doc.LoadString(reply) || !doc.SelectValue("/output/result", result)) {
        YVM_LOG(50, kTag, "Failed to initialize the XML returned by QWHelperTool.");
        return elevateAndLaunchProcessFallback(executable);
    }
    std::string code;
    // The word is compared without regard to case, but retCode must be present too. A reply with
    // result "Success" and no retCode is logged as invalid XML and leads to the fallback. The
    // code's value is only logged.
    if (Lower(result) == "success" && doc.SelectValue("/output/retCode", code)) {
        YVM_LOG(30, kTag, "Launch process was successful with retCode %s", code.c_str());
        return true;
    }
    if (Lower(result) == "fail" && doc.SelectValue("/output/errCode", code)) {
        YVM_LOG(50, kTag, "Launch process failed with errCode %s", code.c_str());
    } else {
        YVM_LOG(50, kTag, "Invalid XML returned from QWHelperTool.");
    }
    return elevateAndLaunchProcessFallback(executable);
}

// Starts the child without the helper tool. The executable goes first in argv, followed by a newly
// built argument list, which also replaces the pipe name of the failed attempt. This is the last
// resort, so its failure is the caller's result.
bool MessageGateway::elevateAndLaunchProcessFallback(const std::string& executable) {
    std::vector<std::string> arguments;
    buildChildArguments(arguments);
    YVM_LOG(30, kTag, "In elevateAndLaunchProcessFallback now");
    std::vector<std::string> argv = {executable};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const int32_t status = lumaris::platform::elevation::StartPrivileged(argv);
    if (status == 0) {
        YVM_LOG(30, kTag, "AuthorizationExecuteWithPrivileges succeeded.");
        return true;
    }
    YVM_LOG(50, kTag, "AuthorizationExecuteWithPrivileges failed with status: %d", status);
    return false;
}

// Asks for rights and blesses the tool without starting a child, and has no fallback.
bool MessageGateway::blessHelperTool() {
    HelperAuthorization authorization;
    if (!Authorize(authorization)) return false;
    if (!HelperToolCommunicator::getInstance()->blessHelper(authorization)) {
        YVM_LOG(50, kTag, "Failed to bless helper tool.");
        return false;
    }
    return true;
}
