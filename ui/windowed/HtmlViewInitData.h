#pragma once
// The parameters of one web view.
#include <cstdint>
#include <string>

using HtmlMessageCallback = bool (*)(const std::string& message, const std::string& data, void* context);
using HtmlLoadCompleteCallback = bool (*)(const std::string& url, void* context);
// type 1: no connection to the host was possible; 2: any other failure (HTTP statuses included).
using HtmlLoadErrorCallback = bool (*)(int32_t type, const std::string& url, int32_t code, void* context);
using HtmlLoadWarningCallback = bool (*)(int32_t type, const std::string& mainUrl, const std::string& failingUrl,
                                         int32_t code, void* context);
// Asked before the view navigates to url; true stops the navigation (the callee handles the URL).
using HtmlStopNavigationCallback = bool (*)(const std::string& url, void* context);

struct HtmlViewInitData {
    void* parentViewPtr = nullptr;  // a GtkFixed the view is placed in, and whose size sizes it
    std::string initUrl;
    bool showOnInit = true;
    bool enablePrivateBrowsing = true;  // no website data kept on disk
    // Carried: the view always keeps its context menu off (unless in debug mode) and refuses drops.
    bool enableUIDelegate = true;
    void* callbackContext = nullptr;
    HtmlMessageCallback messageCallbackFnPtr = nullptr;
    HtmlLoadCompleteCallback loadCompleteCallbackFnPtr = nullptr;
    HtmlLoadErrorCallback loadErrorCallbackFnPtr = nullptr;
    HtmlLoadWarningCallback loadWarningCallbackFnPtr = nullptr;
    HtmlStopNavigationCallback stopNavigationFnPtr = nullptr;
    // Plain-http pages are refused and reported as load errors with code -1022.
    bool refusePlainHttp = false;
    // Server challenges go on without credentials: the page's 401 answer is shown.
    bool declineServerChallenges = false;
    std::string jsObjectName = "JSObject";
    std::string messageFromHtmlFnName = "messageFromHtml";
    std::string messageFromNativeFnName = "messageFromNative";
    std::string proxyUserName;
    std::string proxyPassword;
    // Carried, not sent: the installer's pages come from their own scheme with a fixed origin, and
    // no other page's Origin is changed.
    std::string originForFileSystem;
    // Carried for other platforms' web engines; nothing here reads them.
    std::string headerForServerAuthDialog = "Connecting to {0}";
    std::string titleForServerAuthDialog = "Orvex Installer";
    std::string webView2UserDirPath;
};
