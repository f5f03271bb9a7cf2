#include "foundation/PlatformUtils.h"
#include "installer/signin/UserProfile.h"

WebSSOBrowser* WebSSOBrowser::getInstance() {
    static WebSSOBrowser instance;
    return &instance;
}

bool WebSSOBrowser::openUrlInExternalBrowser(const std::string& url) {
    return OOBEUtils::OpenURLInBrowser(url, false);
}
