#pragma once
// The facade through which a mediator drives one web view. Every operation on a facade without a
// view does nothing and returns false.
#include <memory>
#include <string>

#include "ui/windowed/HtmlViewInitData.h"

class WebViewDelegate;

class HTMLView {
public:
    HTMLView() = default;
    ~HTMLView();
    HTMLView(const HTMLView&) = delete;
    HTMLView& operator=(const HTMLView&) = delete;

    // Creates the view, then loads initUrl when it is not empty.
    bool create(const HtmlViewInitData& initData);
    void destroy();
    bool setUrl(const std::string& url);
    bool sendMessage(const std::string& message, const std::string& data);
    bool show();
    bool hide();
    // (x, y) from the parent's top-left corner.
    bool resize(int width, int height, int x, int y);
    bool setAuthProxy(const std::string& userName, const std::string& password);
    WebViewDelegate* delegate() const { return delegate_.get(); }

private:
    std::unique_ptr<WebViewDelegate> delegate_;
};
