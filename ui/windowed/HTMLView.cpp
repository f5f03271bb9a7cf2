/*
 * Owns at most one WebViewDelegate and forwards each operation to it. create replaces any earlier
 * view, and destroy first takes the view out of the proxy registry and then deletes it.
 */
#include "ui/windowed/HTMLView.h"

#include "ui/windowed/HTMLViewProxyManager.h"
#include "ui/windowed/WebViewDelegate.h"

HTMLView::~HTMLView() {
    destroy();
}

bool HTMLView::create(const HtmlViewInitData& initData) {
    destroy();
    auto delegate = std::make_unique<WebViewDelegate>();
    if (!delegate->createWebView(initData)) return false;
    // Stored only once the view exists, so a failed create leaves the facade empty, the earlier
    // view being already gone.
    delegate_ = std::move(delegate);
    if (!initData.initUrl.empty()) delegate_->setUrl(initData.initUrl);
    return true;
}

void HTMLView::destroy() {
    if (!delegate_) return;
    // Must come before deleteWebView: the registry is keyed by the widget pointer, which
    // getWebView returns as null afterwards.
    HTMLViewProxyManager::removeWebViewReference(delegate_->getWebView());
    delegate_->deleteWebView();
    delegate_.reset();
}

bool HTMLView::setUrl(const std::string& url) {
    return delegate_ && delegate_->setUrl(url);
}

bool HTMLView::sendMessage(const std::string& message, const std::string& data) {
    return delegate_ && delegate_->sendMessageToView(message, data);
}

bool HTMLView::show() {
    if (!delegate_) return false;
    delegate_->showView();
    return true;
}

bool HTMLView::hide() {
    if (!delegate_) return false;
    delegate_->hideView();
    return true;
}

bool HTMLView::resize(int width, int height, int x, int y) {
    if (!delegate_) return false;
    delegate_->ResizeView({x, y, width, height});
    return true;
}

bool HTMLView::setAuthProxy(const std::string& userName, const std::string& password) {
    if (!delegate_) return false;
    delegate_->setAuthProxy(userName, password);
    return true;
}
