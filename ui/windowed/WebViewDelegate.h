#pragma once
// One web view of the installer and its page bridge: created from an HtmlViewInitData, it loads
// URLs, carries view messages between the page and native code, turns load results into the
// record's callbacks and sends new-window requests for http and https URLs to the default browser.
// Web view operations run on the main thread; sendMessageToView(message, data) may be called from
// any thread and only posts.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/windowed/HtmlViewInitData.h"

namespace lumaris::platform::ui {
class WebView;
}

struct HtmlViewRect {
    int x = 0;
    int y = 0;  // from the parent's top edge, downward
    int width = 0;
    int height = 0;
};

class WebViewDelegate {
public:
    WebViewDelegate();
    ~WebViewDelegate();
    WebViewDelegate(const WebViewDelegate&) = delete;
    WebViewDelegate& operator=(const WebViewDelegate&) = delete;

    bool createWebView(const HtmlViewInitData& initData);
    bool deleteWebView();
    bool setUrl(const std::string& url);
    // Posts the message to the page's messageFromNative, in send order, without waiting.
    bool sendMessageToView(const std::string& message, const std::string& data);
    // On the main thread: calls messageFromNative with the two texts when the page defines it.
    void sendMessageToView(const std::vector<std::string>& messageAndData);
    // "script" and "index" in; "retVal" out (the result as text) when the script ran.
    void executeScript(std::map<std::string, std::string>& values);
    void showView();
    void hideView();
    void ResizeView(const HtmlViewRect& rect);
    void setAuthProxy(const std::string& userName, const std::string& password);
    // The GtkWidget of the web view; null when there is none.
    void* getWebView() const;
    bool isDebugMode() const { return isDebugMode_; }

    struct State;

private:
    HtmlViewInitData initData_;
    std::shared_ptr<State> state_;
    bool isDebugMode_ = false;
};
