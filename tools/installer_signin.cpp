// Tries the installer's sign-in from a shell: a whole sign-in through the sign-in library (the page
// URL, then the page's code), the signed-in state, profile parsing with the organisations request,
// the CDN check, the browser-delegation URLs, polling and code exchange, opening a URL in the
// configured browser or with the URL opener, opening an application, and the privacy notice's record. Services come from the platform profile
// ("signinServices", "serviceHosts"); nothing else is contacted.
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/PlatformUtils.h"
#include "foundation/ProcessUtils.h"
#include "installer/app/ApplicationContext.h"
#include "installer/signin/UserProfile.h"
#include "installer/signin/UserProfileCore.h"
#include "installer/signin/WebSSOBrowser.h"
#include "installer/workflow/WorkflowManager.h"
#include "platform/homefiles/ShownPath.h"
#include "platform/ownfiles/ProgramStart.h"
#include "tools/ReadNamedFile.h"

namespace {

// Returns 2 rather than exiting, so callers can hand it on as the exit code; 2 marks a command
// line or input that could not be used, while 1 marks a command that ran and did not succeed.
int Usage() {
    std::cerr << "usage: installer_signin [--environment WORD] [--config config.xml] [--set key=value]... COMMAND\n"
                 "  signin                  start the sign-in library, print the sign-in page URL, read the\n"
                 "                          page's code (or its redirect URL) from stdin and sign in\n"
                 "  status                  start the sign-in library and tell who is signed in\n"
                 "  profile FILE|-          parse a profile JSON (asks for the organisations once)\n"
                 "  cdn-check               HEAD of the download CDN's health check\n"
                 "  web-sso-urls            the browser-delegation sign-in URLs\n"
                 "  poll REQUEST-ID         poll the delegated request until it ends\n"
                 "  exchange CODE DEVICE-ID exchange an authorisation code for a device token\n"
                 "  open URL                open an https URL in the configured browser (--set browser=...)\n"
                 "  open-default URL        open a URL (or a folder's file:// URL) with the URL opener\n"
                 "  open-app NAME|PATH      start an application by bundle name, bundle or executable path\n"
                 "                          (as root each runs as the console user, or not at all)\n"
                 "  pii-notice save|shown   save that the privacy notice was shown (in the console user's\n"
                 "                          Application Support), or tell whether it was\n";
    return 2;
}

// Says each error line of the code it is handed to on standard error, as one line.
class ErrorLines : public oobe::Logger {
public:
    ErrorLines() : oobe::Logger("installer_signin") {}
    void VLog(int32_t level, const char*, const char*, const char* format, va_list args) override
        __attribute__((format(printf, 5, 0))) {
        // Levels below 50 are dropped here, so only the more severe messages reach standard error.
        if (level < 50) return;
        char text[4096];
        // Bounded by the buffer: a message longer than 4095 characters is cut there and still ends
        // in a null.
        std::vsnprintf(text, sizeof text, format, args);
        std::cerr << "installer_signin: " << lumaris::platform::homefiles::OneLine(text) << "\n";
    }
};

// The most an input file may hold.
constexpr size_t kMaxInputBytes = 4 << 20;

// The text of an input named on the command line ("-": standard input); false, said on standard error
// in one line, when it cannot be read.
bool ReadInput(const std::string& path, std::string& text) {
    if (path == "-") {
        // Standard input is read to its end and is not held to kMaxInputBytes; that limit applies
        // only to named files.
        std::stringstream in;
        in << std::cin.rdbuf();
        text = in.str();
        return true;
    }
    std::string why;
    if (lumaris::tools::ReadNamedFile(path, kMaxInputBytes, text, why)) return true;
    std::cerr << "cannot read " << path << ": " << why << "\n";
    return false;
}

}  // namespace

// Works in three steps: options are applied to the shared context, a command word is picked, and
// one branch of the chain runs it and sets rc. Each branch also checks its argument count, so a
// known command with too many or too few arguments falls through to the usage text.
static int Main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    ApplicationContext* context = ApplicationContext::getInstance();
    std::string environment = "PROD";
    size_t i = 0;
    // Options are taken in pairs, so one counts only when a value follows it. With "--set a=b
    // status", i goes from 0 to 2 and stops at "status". A lone trailing "--config" is not
    // consumed, becomes the command and ends in the usage text.
    for (; i + 1 < args.size() && args[i].rfind("--", 0) == 0; i += 2) {
        if (args[i] == "--environment") {
            environment = args[i + 1];
        } else if (args[i] == "--config") {
            std::string xml;
            // ReadInput has already said why on standard error, so nothing more is printed.
            if (!ReadInput(args[i + 1], xml)) return 2;
            if (!context->config.initWithXmlString(xml)) {
                std::cerr << "config: not an XML configuration\n";
                return 1;
            }
        } else if (args[i] == "--set") {
            // Splits at the first equals sign, so "browser=a=b" sets the key "browser" to "a=b";
            // an empty value is accepted, a missing sign is not.
            const size_t equals = args[i + 1].find('=');
            if (equals == std::string::npos) return Usage();
            context->config.setValue(args[i + 1].substr(0, equals), args[i + 1].substr(equals + 1));
        } else {
            return Usage();
        }
    }
    if (i >= args.size()) return Usage();
    const std::string command = args[i];
    const std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
    // Applied after the loop, so --environment may stand anywhere among the options, and the last
    // one given wins.
    context->config.setEnvironment(environment);
    if (context->locale.empty()) context->locale = "en_US";

    // A second profile object, apart from the context's own: the profile, CDN, delegation and
    // exchange commands use this one, while signin and status use context->userProfile. The
    // callbacks hold the context pointer and look up the proxy credentials and locale when called,
    // so the context must still exist at that time.
    UserProfileCore profile(UserProfileCore::Context{
        &context->config, [context] { return std::make_pair(context->getProxyUser(), context->getProxyPassword()); },
        [context] { return context->locale; }, {}});
    profile.setEnvironment(environment);

    int rc = 0;
    UserProfile& user = *context->userProfile;
    // Reads through the reference when called, so it shows the state after whatever sign-in step
    // came before it.
    auto printUser = [&user] {
        std::cout << "signed in: " << (user.signedIn() ? "yes" : "no") << "\nuser guid: " << user.userGuid()
                  << "\nemail: " << user.email() << "\naccount type: " << user.accountType()
                  << "\norganisations: " << user.orgIdList() << "\n";
    };
    // Only these two commands start the library. A library that is not ready is reported but does
    // not end the run; the command goes on and its own result decides the exit code.
    if (command == "signin" || command == "status") {
        user.setEnvironment(environment);
        user.initializeZolWrapper();
        if (!user.waitForZolReady()) std::cout << "sign-in library not ready\n";
    }
    if (command == "signin" && rest.empty()) {
        SignInResult page;
        const std::string url = user.getSUSIUrl(page);
        // Code 1 from this call means a user is already signed in, so no page is needed and rc
        // stays 0; the empty URL is tested only after that.
        if (page.code == 1) {
            std::cout << "already signed in\n";
            printUser();
        } else if (url.empty()) {
            std::cout << "no sign-in page: " << page.text << "\n";
            rc = 1;
        } else {
            // Flushed because the prompt has no line end and the next step blocks on standard
            // input.
            std::cout << "sign-in page " << url << "\ncode or redirect URL: " << std::flush;
            std::string line;
            std::getline(std::cin, line);
            // Accepts a bare code or a whole redirect URL. For "x?code=AB12&state=9", at is 2, the
            // text from position 7 is "AB12&state=9", and the cut at "&" leaves "AB12".
            const size_t at = line.find("code=");
            std::string code = at == std::string::npos ? line : line.substr(at + 5);
            // Without any of these characters the whole text is kept. The carriage return is
            // listed because getline removes only the newline, which matters for input with CRLF
            // line ends.
            code = code.substr(0, code.find_first_of("&# \r"));
            // Must come before the next call, which takes no arguments and works with what was set
            // here.
            user.setDeviceTokenOrCode(code);
            const SignInResult result = user.storeDeviceTokenAndGetUserProfile();
            // Here 0 is success, unlike the page result above, where 1 was the value tested.
            if (result.code != 0) std::cout << "\nsign-in failed: " << result.text << "\n";
            std::cout << "\n";
            printUser();
            rc = result.code == 0 ? 0 : 1;
        }
    } else if (command == "status" && rest.empty()) {
        std::cout << "logged in: " << (user.checkIfUserLoggedIn() ? "yes" : "no") << "\n";
        printUser();
        // The exit code follows signedIn(), not the "logged in" answer printed first.
        rc = user.signedIn() ? 0 : 1;
    } else if (command == "pii-notice" && rest.size() == 1 && (rest[0] == "save" || rest[0] == "shown")) {
        WorkflowManager& workflow = *context->workflowManager;
        if (rest[0] == "save") workflow.savePiiNoticeShown();
        // Read back after a save as well, so "save" exits with 0 only if the notice then counts as
        // shown.
        const bool shown = workflow.isPiiNoticeShown();
        std::cout << "privacy notice shown: " << (shown ? "yes" : "no") << "\n";
        rc = shown ? 0 : 1;
    } else if (command == "profile" && rest.size() == 1) {
        std::string json;
        // An unreadable input does not stop the command: the unparsed profile is printed and its
        // signedIn() sets the exit code.
        if (ReadInput(rest[0], json)) profile.parseUserProfile(json);
        std::cout << "signed in: " << (profile.signedIn() ? "yes" : "no") << "\nuser guid: " << profile.userGuid()
                  << "\naccount type: " << profile.accountType() << "\norganisations: " << profile.orgIdList()
                  << "\nservice level: " << profile.serviceLevel() << "\nservice code: " << profile.serviceCode()
                  << "\nprofile: " << profile.profileJson();
        rc = profile.signedIn() ? 0 : 1;
    } else if (command == "cdn-check" && rest.empty()) {
        const int32_t state = profile.getCDNNetworkState(true);
        std::cout << "cdn state " << state << "\n";
        // Only state 1 counts as success; the number itself is printed for the other cases.
        rc = state == 1 ? 0 : 1;
    } else if (command == "web-sso-urls" && rest.empty()) {
        std::string internal, external;
        if (!profile.getWebSSOUrls(internal, external)) {
            std::cout << "failed (debug id " << profile.debugId() << ")\n";
            rc = 1;
        } else {
            std::cout << "internal " << internal << "\nexternal " << external << "\n";
        }
    } else if (command == "poll" && rest.size() == 1) {
        // Set before the loop, since the poll call is given only the place for the code.
        profile.setDelegatedRequestId(rest[0]);
        // There is no limit on rounds here: the loop ends only on complete, timed out or failed.
        // Any other result waits a second and polls again, and just the pending one prints a line.
        for (;;) {
            std::string code;
            const DelegationPollResult result = profile.pollBrowserDelegation(code);
            if (result == kDelegationComplete) {
                std::cout << "complete, code " << code << "\n";
                break;
            }
            if (result == kDelegationTimedOut || result == kDelegationFailed) {
                std::cout << (result == kDelegationTimedOut ? "timed out\n" : "failed\n");
                rc = 1;
                break;
            }
            if (result == kDelegationPending) std::cout << "pending\n" << std::flush;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    } else if (command == "exchange" && rest.size() == 2) {
        const bool ok = profile.getDeviceTokenFromAuthCode(rest[0], rest[1]);
        // The device token is a secret: only its presence is shown.
        std::cout << (ok ? "device token received\n" : "exchange failed\n");
        rc = ok ? 0 : 1;
    } else if (command == "open" && rest.size() == 1) {
        const bool ok = WebSSOBrowser::getInstance()->openUrlInExternalBrowser(rest[0]);
        std::cout << (ok ? "opened\n" : "not opened\n");
        rc = ok ? 0 : 1;
    } else if (command == "open-default" && rest.size() == 1) {
        // A refusal or failure is said on standard error.
        ErrorLines lines;
        const bool ok = OOBEUtils::OpenURLInBrowser(rest[0], false, &lines);
        std::cout << (ok ? "opened\n" : "not opened\n");
        rc = ok ? 0 : 1;
    } else if (command == "open-app" && rest.size() == 1) {
        // Started without waiting; a refusal or failure is said on standard error.
        ErrorLines lines;
        // A true result means the start was requested, not that the application is up, hence the
        // wording of the output.
        const bool started = ProcessUtils::StartApplication(rest[0], {}, &lines);
        std::cout << (started ? "asked to open\n" : "not opened\n");
        rc = started ? 0 : 1;
    } else {
        // Stored in rc instead of returned, so the context is still torn down below.
        rc = Usage();
    }
    // Branches set rc and break or fall out of the chain to get here. The context, and the user
    // reference into it, must not be used after this call.
    ApplicationContext::destroyInstance();
    return rc;
}

int main(int argc, char** argv) {
    return lumaris::platform::ownfiles::RunProgram({"installer_signin", 1}, argc, argv, Main);
}
