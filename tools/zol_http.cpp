// Sends one request through the sign-in library's HTTP layer and prints the outcome as JSON.
//
//   zol_http --url U [--method POST|GET|PUT|DELETE] [--header "N: V"]... [--query n=v]... [--body B]
//            [--timeout S] [--retries N] [--proxy-user U --proxy-password P] [--cancel-after-ms N]
//
// Prints {"status", "httpCode", "headers": [[name, value]...], "body", "errors": [{category,
// libraryError, osStatus, message}...]} where errors are the network errors registered for the
// sending thread. --cancel-after-ms shuts the layer down (CancelAllRequests) after N ms.
// Exits with 0 when the status is 0, 1 for another status, 64 for a bad argument.
#include <json/value.h>
#include <json/writer.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/ownfiles/ProgramStart.h"
#include "signin/base/ZolPlatformErrorRegistry.h"
#include "signin/http/HttpRequest.h"

using namespace orvex::zol::internal;

namespace {

// Returns the exit status for a bad argument, so that callers can print the help and leave in one
// statement.
int Usage() {
    std::fprintf(stderr,
                 "usage: zol_http --url U [--method M] [--header \"N: V\"]... [--query n=v]... [--body B]\n"
                 "                [--timeout S] [--retries N] [--proxy-user U --proxy-password P]\n"
                 "                [--cancel-after-ms N]\n");
    return 64;
}

// Allows digits only, so signs, blanks and an empty text are refused. With at most nine digits the
// largest value is 999999999, which fits in 32 bits: stoul cannot overflow and the later casts to
// uint32_t lose nothing. On failure out is left unchanged.
bool Number(const std::string& text, unsigned long& out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) return false;
    out = std::stoul(text);
    return true;
}

}  // namespace

static int Main(int argc, char** argv) {
    std::string url, method = "GET", body, proxyUser, proxyPassword;
    KeyValueList headers, query;
    unsigned long timeout = 60, retries = 0, cancelAfter = 0;
    bool cancel = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Every option takes a value, so an argument standing alone at the end is always a usage
        // error.
        if (i + 1 >= argc) return Usage();
        const std::string value = argv[++i];
        if (arg == "--url") {
            url = value;
        } else if (arg == "--method") {
            method = value;
        } else if (arg == "--header") {
            // Splits at the first colon, so the value may contain more of them. "Accept:
            // text/html" gives "Accept" and "text/html"; only one leading space is dropped, and
            // further ones stay in the value.
            const size_t colon = value.find(':');
            if (colon == std::string::npos) return Usage();
            std::string text = value.substr(colon + 1);
            if (!text.empty() && text[0] == ' ') text.erase(0, 1);
            headers.emplace_back(value.substr(0, colon), text);
        } else if (arg == "--query") {
            // Also splits at the first separator: "a=b=c" gives the name "a" and the value "b=c",
            // and "a=" gives an empty value.
            const size_t equals = value.find('=');
            if (equals == std::string::npos) return Usage();
            query.emplace_back(value.substr(0, equals), value.substr(equals + 1));
        } else if (arg == "--body") {
            body = value;
        } else if (arg == "--timeout") {
            if (!Number(value, timeout)) return Usage();
        } else if (arg == "--retries") {
            if (!Number(value, retries)) return Usage();
        } else if (arg == "--proxy-user") {
            proxyUser = value;
        } else if (arg == "--proxy-password") {
            proxyPassword = value;
        } else if (arg == "--cancel-after-ms") {
            if (!Number(value, cancelAfter)) return Usage();
            // A separate flag is needed because 0 is a valid delay and so cannot stand for "no
            // cancel".
            cancel = true;
        } else {
            return Usage();
        }
    }
    if (url.empty()) return Usage();

    std::unique_ptr<HttpRequest> request;
    if (method == "POST") {
        request = HttpRestConnectorForPost(url, headers, query, body);
    } else if (method == "GET") {
        request = HttpRestConnectorForGet(url, headers, query, body, true);
    } else if (method == "DELETE") {
        // This call takes no body, so --body has no effect for DELETE.
        request = HttpRestConnectorForDelete(url, headers, query);
    } else if (method == "PUT") {
        // PUT is built like a POST, with the same body handling, and only then has its method
        // changed; SetMethod must therefore come before the send.
        request = HttpRestConnectorForPost(url, headers, query, body);
        request->SetMethod(HTTP_METHOD_PUT);
    } else {
        // Method names are compared exactly, so "get" in lower case ends here.
        return Usage();
    }
    // A password given without a user name is ignored.
    if (!proxyUser.empty()) request->SetProxyCredentials(proxyUser, proxyPassword);

    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::thread canceller;
    if (cancel) {
        // The thread uses mutex, done and finished by reference, so it has to be joined before
        // Main returns and they go out of scope.
        canceller = std::thread([&] {
            std::unique_lock<std::mutex> lock(mutex);
            // Returns false only if the delay has passed with finished still false, and only then
            // are the requests cancelled. The predicate also covers a spurious wake-up and a
            // request that ended before this wait began. The lock is held during the cancel, so
            // Main cannot set finished until that call returns.
            if (!done.wait_for(lock, std::chrono::milliseconds(cancelAfter), [&] { return finished; }))
                HttpRequest::CancelAllRequests();
        });
    }
    HttpRestResponseData response;
    const uint32_t seconds = static_cast<uint32_t>(timeout);
    const HttpRequestStatus status = request->SendHttpRequestSync(response, seconds, static_cast<uint32_t>(retries));
    {
        // Setting the flag under the mutex prevents a lost wake-up: the canceller is either before
        // its test of finished or already waiting when notify_all comes.
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
    }
    done.notify_all();
    // Without --cancel-after-ms no thread was started and there is nothing to join. Destroying a
    // thread that is still joinable would end the program.
    if (canceller.joinable()) canceller.join();

    Json::Value out(Json::objectValue);
    out["status"] = static_cast<int>(status);
    out["httpCode"] = response.httpCode;
    // Assigned even before there are entries, so the output holds an empty array and not a missing
    // member.
    out["headers"] = Json::Value(Json::arrayValue);
    // Written as pairs and not as an object, so repeated header names are all kept, in their
    // order.
    for (const auto& [name, value] : response.headers) {
        Json::Value pair(Json::arrayValue);
        pair.append(name);
        pair.append(value);
        out["headers"].append(pair);
    }
    out["body"] = response.body;
    out["errors"] = Json::Value(Json::arrayValue);
    ZolPlatformErrorList registered;
    // The errors are looked up by thread id, so this must run on the same thread that called
    // SendHttpRequestSync.
    ZolPlatformErrorRegistry::GetInstance()->GetNetworkErrors(GetCurrentThreadId(), registered);
    for (const ZolPlatformError& entry : registered.Entries()) {
        Json::Value item(Json::objectValue);
        item["category"] = entry.category;
        item["libraryError"] = entry.libraryError;
        item["osStatus"] = static_cast<Json::Int64>(entry.osStatus);
        item["message"] = entry.message;
        out["errors"].append(item);
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    std::cout << Json::writeString(builder, out) << std::endl;
    // The JSON is printed for failed requests as well; only the exit status tells a script the
    // difference. An HTTP error code matters here only as far as it changes status.
    return status == HTTP_REQUEST_SUCCESS ? 0 : 1;
}

int main(int argc, char** argv) {
    return lumaris::platform::ownfiles::RunProgram({"zol_http", 1}, argc, argv, Main);
}
