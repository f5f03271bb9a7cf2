// The library's log files as the controller's log upload sees them.
#include <algorithm>

#include "signin/api/ZolLibApi.h"
#include "signin/base/OrvexEndpointConfig.h"
#include "signin/base/ZolLibConfigInternal.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/http/HttpRequest.h"
#include "signin/platform/OSUtils.h"
#include "signin/platform/ZolFileUtils.h"
#include "signin/storage/StorageManager.h"

namespace orvex::zol {
namespace {

using internal::ZolFileUtils;
using internal::ZolLibFactory;

// IsLogFilePosted and MarkLogFilePosted share this suffix; a change here would make files that
// were already marked look unposted.
constexpr const char kPostedSuffix[] = "-x.log";

// Paths of files matching a pattern: the library log folder first, then the user's Logs folder.
std::vector<std::string> FindLogFiles(const LogFolders& folders, const std::vector<std::string>& patterns) {
    std::vector<std::string> paths = folders.List(patterns);
    // The sort is stable, so files whose names compare equal keep the folder order that List gave
    // them.
    std::stable_sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
        auto name = [](const std::string& path) {
            // Only the part after the last "/" is compared; a space in a folder name would
            // otherwise be taken for the first space of the file name.
            const auto slash = path.rfind('/');
            return slash == std::string::npos ? path : path.substr(slash + 1);
        };
        return ZolLibApi::CompareLogFileNames(name(a), name(b));
    });
    return paths;
}

std::shared_ptr<const internal::ZolLibConfigInternal> Config() {
    return ZolLibFactory::GetInstance()->GetLibConfig();
}

}  // namespace

std::vector<std::string> ZolLibApi::ListCurrentVersionLogFiles(const LogFolders& folders) {
    auto config = Config();
    if (!config) return {};
    const std::string app = config->GetAppId() + config->GetAppVersion();
    // The space after the version ends it: for id "app" and version "1.2" the pattern
    // "ZOLClient_app1.2 *" does not match "ZOLClient_app1.21 a.log".
    return FindLogFiles(folders, {"ZOLClient_" + app + " *", "ZOLClientWF_" + app + " *"});
}

std::vector<std::string> ZolLibApi::ListAllVersionLogFiles(const LogFolders& folders) {
    auto config = Config();
    if (!config) return {};
    const std::string& app = config->GetAppId();
    // Here a "*" stands where the version was. Posted files match too, since "-x.log" also ends in
    // ".log".
    return FindLogFiles(folders, {"ZOLClient_" + app + "* *.log", "ZOLClientWF_" + app + "* *.log"});
}

bool ZolLibApi::IsLogFilePosted(const std::string& path) {
    // The terminating zero is left out, so n is 6. The length test in the next line must come
    // first, or the subtraction would wrap for a shorter path.
    const size_t n = sizeof(kPostedSuffix) - 1;
    return path.size() >= n && path.compare(path.size() - n, n, kPostedSuffix) == 0;
}

bool ZolLibApi::MarkLogFilePosted(const LogFolders& folders, const std::string& path) {
    std::string renamed = path;
    ZolFileUtils::RemovePathExtension(renamed);
    // For example, "ZOLClient_app1.2 a.log" becomes "ZOLClient_app1.2 a-x.log". The part from the
    // "ZOLClient_" prefix to the space is unchanged, so the listings still find the file.
    renamed += kPostedSuffix;
    return folders.Rename(path, renamed);
}

bool ZolLibApi::CompareLogFileNames(const std::string& a, const std::string& b) {
    const auto spaceA = a.find(' ');
    const auto spaceB = b.find(' ');
    if (spaceA == std::string::npos || spaceB == std::string::npos) return a < b;
    // Skipping the prefix mixes both families of files by what follows the space: "ZOLClientWF_app
    // 1.log" sorts before "ZOLClient_app 2.log", because " 1.log" is less than " 2.log".
    return a.compare(spaceA, std::string::npos, b, spaceB, std::string::npos) < 0;
}

int32_t ZolLibApi::SendLogFile(const std::string& body, const std::string& token,
                               internal::HttpRestResponseData& response) {
    auto factory = ZolLibFactory::GetInstance();
    auto config = factory->GetLibConfig();
    auto endpoints = factory->CreateEndpointConfig();
    // Both are needed to build the request: the endpoints give the address and the configuration
    // gives the API key. Nothing is sent without them.
    if (!config || !endpoints) return 16;
    const std::string url = endpoints->GetLogCollectionHost() + endpoints->GetLogCollectionPath();
    const internal::KeyValueList headers = {{"Content-Type", "text/plain; charset=utf-8"},
                                            {"X-Api-Key", config->GetClientId()},
                                            {"Authorization", "Bearer " + token}};
    auto request = internal::HttpRestConnectorForPost(url, headers, {}, body);
    if (!request) return 16;
    // Proxy credentials are optional: with no storage manager, a failed read or an empty user
    // name, the request is still sent, just without them.
    if (auto storage = factory->CreateStorageManager(1)) {
        std::string user, password;
        if (storage->GetProxyCredentials(user, password) == 0 && !user.empty())
            request->SetProxyCredentials(user, password);
    }
    return request->SendHttpRequestSync(response, 60, 0);
}

}  // namespace orvex::zol
