/*
 * Wraps a WebKitGTK view so that its owner deals in strings and callbacks instead of GObject
 * signals. The constructor builds the view, attaches the Impl to it as object data and connects
 * handlers that translate signals into WebViewEvents calls. Views share one ephemeral and one
 * persistent context, while the bridge token, load flags and geometry belong to a single view. The
 * policy, TLS, failure and finish handlers of a load pass state to one another through the Impl's
 * flags. Posted work holds a reference to the view and looks the Impl up again, because the
 * destructor cuts that link first.
 */
#include "platform/ui/WebView.h"

#include <gtk/gtk.h>
#include <json/value.h>
#include <json/writer.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <set>
#include <sstream>

#include "platform/crypto/RandomHex.h"
#include "platform/http/NetworkSettings.h"
#include "platform/ui/BridgeMessage.h"
#include "platform/ui/LoadErrors.h"
#include "platform/ui/MainThread.h"
#include "platform/ui/ResourceFiles.h"
#include "platform/ui/TlsTrust.h"

namespace lumaris::platform::ui {

// State behind one WebView. Its address is stored in the view and in the script-message signal, so
// it must stay on the heap at one place until the destructor has removed both links.
struct WebView::Impl {
    WebViewOptions options;
    WebViewEvents events;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    WebKitWebContext* context = nullptr;
    // Secret of this view's bridge: BridgeScript writes it into the injected closure and
    // OnScriptMessage hands it to ReadBridgeMessage to compare with what the page sent.
    std::string token;
    bool bridgeAttached = false;
    // Set by OnLoadFailed and cleared when the next load starts; while it is set, the closing
    // FINISHED event is not reported as a success.
    bool loadFailed = false;
    bool navigationStopped = false;  // the interrupted load's failure is ours, not the page's
    // Certificate flags that OnTlsErrors saw in the current load, kept so that OnLoadFailed can
    // give a more precise code; 0 means no certificate problem was seen.
    unsigned tlsFlags = 0;
    std::set<std::string> allowedCertificates;  // host + " " + PEM, each allowed once
    int x = 0, y = 0, width = 0, height = 0;
    // Last known size of the parent, the base from which OnParentAllocated works out by how much
    // the view has to grow or shrink.
    int parentWidth = 0, parentHeight = 0;

    void Log(int level, const std::string& text) const {
        if (events.log) events.log(level, text);
    }
    void Place();
};

namespace {

constexpr const char* kImplKey = "lumaris-web-view";
constexpr const char* kHandlerName = "lumarisBridge";

// Gives null once the destructor has cleared the object data, which is how a late signal or posted
// task learns that its owner is gone. Test the result before using it.
WebView::Impl* ImplOf(WebKitWebView* view) {
    return view ? static_cast<WebView::Impl*>(g_object_get_data(G_OBJECT(view), kImplKey)) : nullptr;
}

// GLib and WebKit getters may return null, from which a std::string must not be built; null
// becomes an empty text here.
std::string Text(const char* text) {
    return text ? std::string(text) : std::string();
}

// A JSON string is also a valid JavaScript literal, so BridgeScript can paste the result into
// source: a"b comes out as "a\"b" with its quotes, and cannot end the literal early.
std::string Quoted(const std::string& text) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    return Json::writeString(writer, Json::Value(text));
}

std::string SchemeOf(const std::string& url) {
    size_t colon = url.find(':');
    if (colon == std::string::npos) return {};
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme)
        c = static_cast<char>(g_ascii_tolower(c));
    return scheme;
}

// ---- contexts ----

void ApplyProxy(WebKitWebContext* context) {
    // The proxy belongs to the context's data manager, not to a view, so a changed setting also
    // reaches earlier views that share this context.
    const http::ProxySettings settings = http::CurrentProxySettings();
    WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(context);
    // No proxy is set explicitly, because the engine's default mode would follow the desktop's own
    // proxy settings.
    if (settings.httpProxy.empty() && settings.httpsProxy.empty()) {
        webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
        return;
    }
    std::vector<std::string> hosts;
    std::stringstream list(settings.noProxy);
    std::string host;
    while (std::getline(list, host, ',')) {
        // Trims blanks around an entry. For one of blanks only, the first erase empties it, and in
        // the second npos + 1 wraps to 0, which is harmless. The list ".example.com, localhost,"
        // ends up as "*.example.com" and "localhost".
        host.erase(0, host.find_first_not_of(" \t"));
        host.erase(host.find_last_not_of(" \t") + 1);
        if (!host.empty()) hosts.push_back(host.front() == '.' ? "*" + host : host);
    }
    // Collected in a second pass because the pointers lead into the strings of hosts: growing that
    // vector could move them. hosts must stay unchanged until the proxy settings have been
    // created.
    std::vector<const char*> ignore;
    for (const std::string& h : hosts)
        ignore.push_back(h.c_str());
    // The engine takes a null-terminated array, so the terminator is needed even when there are no
    // hosts to ignore.
    ignore.push_back(nullptr);
    // No default proxy is given, so with just one of the two proxies set, the other scheme gets
    // none.
    WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(nullptr, ignore.data());
    if (!settings.httpProxy.empty())
        webkit_network_proxy_settings_add_proxy_for_scheme(proxy, "http", settings.httpProxy.c_str());
    if (!settings.httpsProxy.empty())
        webkit_network_proxy_settings_add_proxy_for_scheme(proxy, "https", settings.httpsProxy.c_str());
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
}

// The caller keeps its reference to body. The stream and response made here are released after the
// hand-over, since the engine takes its own references.
void Finish(WebKitURISchemeRequest* request, int status, GBytes* body, const std::string& type) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void ServeResource(WebKitURISchemeRequest* request, gpointer) {
    // The scheme handler is registered on a shared context without user data, so the requesting
    // view decides which resourceRoot applies. Without an Impl, or for a URI that is no installer
    // page, resource stays empty and the 404 below is the answer.
    WebView::Impl* impl = ImplOf(webkit_uri_scheme_request_get_web_view(request));
    const std::string uri = Text(webkit_uri_scheme_request_get_uri(request));
    std::optional<Resource> resource;
    if (impl && IsInstallerPage(uri))
        resource =
            ReadResource(impl->options.resourceRoot, Text(webkit_uri_scheme_request_get_path(request)));
    if (resource) {
        // The bytes are copied, so the answer can still be read after resource has gone out of
        // scope.
        GBytes* body = g_bytes_new(resource->body.data(), resource->body.size());
        Finish(request, 200, body, resource->type);
        g_bytes_unref(body);
        return;
    }
    static const char kNotFound[] = "Not found";
    // The length leaves out the terminating zero: the array has 10 bytes, the body 9. Static
    // storage makes a copy unnecessary.
    GBytes* body = g_bytes_new_static(kNotFound, sizeof kNotFound - 1);
    Finish(request, 404, body, "text/plain; charset=utf-8");
    g_bytes_unref(body);
}

// Returns a context that stays owned by the static array for the life of the process; callers must
// not release it. The unguarded statics rely on the main-thread rule of the class.
WebKitWebContext* SharedContext(bool ephemeral) {
    static WebKitWebContext* contexts[2] = {nullptr, nullptr};
    WebKitWebContext*& context = contexts[ephemeral ? 1 : 0];
    // Done once per context, as a URI scheme can be registered only once on it. A second view of
    // the same kind skips this block and just refreshes the proxy.
    if (context == nullptr) {
        context = ephemeral ? webkit_web_context_new_ephemeral() : webkit_web_context_new();
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        webkit_web_context_register_uri_scheme(context, kResourceScheme, &ServeResource, nullptr, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, kResourceScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kResourceScheme);
    }
    ApplyProxy(context);
    return context;
}

// Builds the page side of the bridge. The Proxy answers any string property with a function, so no
// method list is needed here: calling foo(1, null) on it posts method "foo" with args ["1", ""].
// Symbol properties give undefined, since they have no method name to send.
std::string BridgeScript(const std::string& name, const std::string& token) {
    // postMessage, stringify and the token are captured at document start, before the page's own
    // scripts run, so a page that later replaces JSON.stringify does not change the bridge. The
    // property is configurable because DetachBridge deletes it.
    return "(function () {\n"
           "  if (window.top !== window) return;\n"
           "  const handler = window.webkit.messageHandlers." + std::string(kHandlerName) + ";\n"
           "  const post = handler.postMessage.bind(handler);\n"
           "  const stringify = JSON.stringify;\n"
           "  const token = " + Quoted(token) + ";\n"
           "  const bridge = new Proxy({}, {\n"
           "    get(target, method) {\n"
           "      if (typeof method !== 'string') return undefined;\n"
           "      return function () {\n"
           "        const args = [];\n"
           "        for (let i = 0; i < arguments.length; ++i) {\n"
           "          const v = arguments[i];\n"
           "          args.push(v === undefined || v === null ? '' : String(v));\n"
           "        }\n"
           "        post(stringify({token: token, method: method, args: args}));\n"
           "        return undefined;\n"
           "      };\n"
           "    }\n"
           "  });\n"
           "  Object.defineProperty(window, " + Quoted(name) + ", {value: bridge, configurable: true});\n"
           "})();\n";
}

// ---- signal handlers ----

void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    // This signal comes from the content manager, not from the view, so the Impl arrives as user
    // data; the destructor has to disconnect it by that pointer.
    auto* impl = static_cast<WebView::Impl*>(data);
    const std::string page = Text(webkit_web_view_get_uri(impl->view));
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    std::string text;
    // Another page's message is not even copied.
    if (IsInstallerPage(page) && jsc_value_is_string(value)) {
        gchar* s = jsc_value_to_string(value);
        text = Text(s);
        g_free(s);
    }
    // For a foreign page or a value that is no string, text is still empty at this point. The log
    // line then names just the scheme, which keeps the rest of the page's address out of the log.
    const std::optional<BridgeCall> call = ReadBridgeMessage(text, page, impl->token);
    if (!call) {
        impl->Log(40, "Bridge call dropped: not from the top frame of an installer page (" + SchemeOf(page) + ")");
        return;
    }
    if (impl->events.bridgeCall) impl->events.bridgeCall(call->method, call->args);
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    WebView::Impl* impl = ImplOf(view);
    if (!impl) return;
    // A new load clears what the last one left behind. After a failure the engine emits
    // load-failed and then still ends with FINISHED, so the loadFailed flag is what keeps one load
    // from being reported both ways.
    if (event == WEBKIT_LOAD_STARTED) {
        impl->loadFailed = false;
        impl->navigationStopped = false;
        impl->tlsFlags = 0;
    } else if (event == WEBKIT_LOAD_FINISHED && !impl->loadFailed && impl->events.loadFinished) {
        // A view that has not committed any page yet ends a pending load without a URI: no page
        // has loaded, so there is nothing to report.
        const std::string uri = Text(webkit_web_view_get_uri(view));
        if (uri.empty()) {
            impl->Log(20, "A load finished before any page was committed; not reported");
            return;
        }
        impl->events.loadFinished(uri);
    }
}

gboolean OnLoadFailed(WebKitWebView* view, WebKitLoadEvent, gchar* failingUri, GError* error, gpointer) {
    WebView::Impl* impl = ImplOf(view);
    if (!impl) return FALSE;
    // Set before the check for a stopped navigation, so that a load we interrupted is not reported
    // as finished either.
    impl->loadFailed = true;
    // Both conditions are needed: the flag shows that DecideNavigation stopped something, and the
    // error code shows that this failure is the result. Other failures go on to be reported even
    // while the flag is set.
    if (impl->navigationStopped && error &&
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
        impl->navigationStopped = false;
        impl->Log(20, "The load a stopped navigation interrupted is not reported");
        return TRUE;
    }
    const std::string domain = error ? Text(g_quark_to_string(error->domain)) : std::string();
    int32_t code = error ? UrlErrorCode(domain, error->code) : kUrlErrorUnknown;
    // A plain TLS error says little about the cause, so the certificate flags kept by OnTlsErrors
    // choose the code when there are some.
    if (error && error->domain == G_TLS_ERROR && impl->tlsFlags != 0) code = TlsErrorCode(impl->tlsFlags);
    impl->Log(20, "Load failed: " + domain + " " + std::to_string(error ? error->code : 0) + " -> " +
                      std::to_string(code));
    if (impl->events.loadFailed) impl->events.loadFailed({Text(failingUri), Text(failingUri), code});
    return TRUE;  // no engine error page
}

// Gives a refused certificate a second chance against the configured CA file. FALSE lets the
// failure go on to OnLoadFailed, which turns the stored flags into a code; TRUE means the page is
// going to be loaded again.
gboolean OnTlsErrors(WebKitWebView* view, gchar* failingUri, GTlsCertificate* certificate,
                     GTlsCertificateFlags flags, gpointer) {
    WebView::Impl* impl = ImplOf(view);
    if (!impl) return FALSE;
    impl->tlsFlags = flags;
    GUri* uri = g_uri_parse(failingUri, G_URI_FLAGS_NONE, nullptr);
    const std::string host = uri ? Text(g_uri_get_host(uri)) : std::string();
    if (uri) g_uri_unref(uri);
    std::vector<std::string> chain;
    // Walks from the server's certificate up through its issuers, so chain[0] is the server's own.
    // The issuer pointers are borrowed and not released, while each PEM text is a copy that must
    // be freed.
    for (GTlsCertificate* c = certificate; c != nullptr; c = g_tls_certificate_get_issuer(c)) {
        gchar* pem = nullptr;
        g_object_get(c, "certificate-pem", &pem, nullptr);
        chain.push_back(Text(pem));
        g_free(pem);
    }
    const std::string key = host + " " + (chain.empty() ? std::string() : chain[0]);
    std::string why;
    // A pair that was allowed before and fails again is refused without another check; otherwise
    // allowing and reloading could repeat forever. In that case why stays empty and the log line
    // ends after the host.
    if (host.empty() || impl->allowedCertificates.count(key) ||
        !ChainTrustedByCaFile(chain, host, http::TrustedCaFile(), &why)) {
        impl->Log(40, "Server certificate refused for " + host + (why.empty() ? std::string() : ": " + why));
        return FALSE;
    }
    impl->allowedCertificates.insert(key);
    impl->Log(30, "Server certificate of " + host + " verified against the trusted CA file");
    // The exception is stored in the context, so it also holds for other views sharing it, whereas
    // allowedCertificates is kept per view.
    webkit_web_context_allow_tls_certificate_for_host(impl->context, certificate, host.c_str());
    const std::string again = failingUri;
    // The reload waits until this signal has returned, because the failed load is still being
    // wound up. The reference keeps the view valid until then, and ImplOf tells whether its
    // WebView still exists.
    Post([view = WEBKIT_WEB_VIEW(g_object_ref(view)), again] {
        if (ImplOf(view)) webkit_web_view_load_uri(view, again.c_str());
        g_object_unref(view);
    });
    return TRUE;
}

void OnResourceFailed(WebKitWebResource* resource, GError* error, gpointer data) {
    auto* view = static_cast<WebKitWebView*>(data);
    WebView::Impl* impl = ImplOf(view);
    // The main resource's failure also arrives as load-failed; reporting it here too would give
    // the owner two events for one failure.
    if (!impl || resource == webkit_web_view_get_main_resource(view)) return;  // see OnLoadFailed
    const std::string domain = error ? Text(g_quark_to_string(error->domain)) : std::string();
    const int32_t code = error ? UrlErrorCode(domain, error->code) : kUrlErrorUnknown;
    if (impl->events.loadFailed)
        impl->events.loadFailed({Text(webkit_web_view_get_uri(view)), Text(webkit_web_resource_get_uri(resource)), code});
}

// HTTP statuses of 401 and above; the page's own response comes through the response policy.
void ReportStatus(WebView::Impl* impl, WebKitURIResponse* response, const std::string& mainUrl) {
    // response can be null, for example when a resource ended before any answer came, as
    // "finished" is also emitted after a failure.
    if (!impl || !response || !impl->events.httpError) return;
    const unsigned status = webkit_uri_response_get_status_code(response);
    const std::string responseUrl = Text(webkit_uri_response_get_uri(response));
    const std::string scheme = SchemeOf(responseUrl);
    // The limit is exact: 400 is not reported, 401 is. Statuses of schemes other than http and
    // https are left out.
    if (status < 401 || (scheme != "http" && scheme != "https")) return;
    // The response policy passes no mainUrl, since the new page is not committed yet and the view
    // may still name the old one; the response's own URL then stands for the page.
    impl->events.httpError(mainUrl.empty() ? responseUrl : mainUrl, responseUrl, static_cast<int>(status));
}

void OnResourceFinished(WebKitWebResource* resource, gpointer data) {
    auto* view = static_cast<WebKitWebView*>(data);
    // OnDecidePolicy has already reported the status of the main resource.
    if (resource == webkit_web_view_get_main_resource(view)) return;
    ReportStatus(ImplOf(view), webkit_web_resource_get_response(resource), Text(webkit_web_view_get_uri(view)));
}

void OnResourceStarted(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest*, gpointer) {
    // Connecting through the view object drops these handlers when the view is finalized, even if
    // the resource lives longer, so data is a valid view whenever they run.
    g_signal_connect_object(resource, "failed", G_CALLBACK(OnResourceFailed), view, GConnectFlags(0));
    g_signal_connect_object(resource, "finished", G_CALLBACK(OnResourceFinished), view, GConnectFlags(0));
}

void ReportNewWindow(WebKitWebView* view, WebKitNavigationAction* action) {
    WebView::Impl* impl = ImplOf(view);
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    if (impl && request && impl->events.newWindowRequested)
        impl->events.newWindowRequested(Text(webkit_uri_request_get_uri(request)));
}

// TRUE means the decision was made here, FALSE leaves it to the engine. The owner's stopNavigation
// is asked first, so a plain-http URL it claims is stopped without being reported as a failure.
gboolean DecideNavigation(WebKitWebView* view, WebKitPolicyDecision* decision) {
    WebView::Impl* impl = ImplOf(view);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    if (!impl || !request) return FALSE;
    const std::string url = Text(webkit_uri_request_get_uri(request));
    if (impl->events.stopNavigation && impl->events.stopNavigation(url)) {
        // Set before the decision is ignored, so that OnLoadFailed can recognise the interruption
        // that follows.
        impl->navigationStopped = true;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (!impl->options.refusePlainHttp || SchemeOf(url) != "http") return FALSE;
    impl->navigationStopped = true;
    webkit_policy_decision_ignore(decision);
    impl->Log(40, "A plain-http page was refused");
    // OnLoadFailed swallows the engine's own report, so the refusal is reported from here. Posting
    // it lets the policy signal finish before the owner's callback runs, and that callback may
    // then start a load or destroy the WebView.
    Post([view = WEBKIT_WEB_VIEW(g_object_ref(view)), url] {
        WebView::Impl* current = ImplOf(view);
        if (current && current->events.loadFailed)
            current->events.loadFailed({url, url, kUrlErrorAppTransportSecurity});
        g_object_unref(view);
    });
    return TRUE;
}

gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        // Other responses are left to OnResourceFinished. The status is merely reported: returning
        // FALSE lets the engine go on and show the error page the server sent.
        if (webkit_response_policy_decision_is_main_frame_main_resource(response))
            ReportStatus(ImplOf(view), webkit_response_policy_decision_get_response(response), {});
        return FALSE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return DecideNavigation(view, decision);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    ReportNewWindow(view, webkit_navigation_policy_decision_get_navigation_action(
                              WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Null tells the engine that no view was made for the request, so nothing opens and the owner just
// learns the URL.
GtkWidget* OnCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
    ReportNewWindow(view, action);
    return nullptr;
}

// TRUE suppresses the menu, which is also the answer when the Impl is gone.
gboolean OnContextMenu(WebKitWebView* view, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    WebView::Impl* impl = ImplOf(view);
    return impl && impl->options.developerExtras ? FALSE : TRUE;
}

gboolean OnAuthenticate(WebKitWebView* view, WebKitAuthenticationRequest* request, gpointer) {
    WebView::Impl* impl = ImplOf(view);
    if (!impl) return FALSE;
    if (!webkit_authentication_request_is_for_proxy(request)) {
        if (!impl->options.declineServerChallenges) return FALSE;  // the page's own
        // A null credential continues the request without a login, so the server's 401 answer
        // becomes the page; cancelling would make the load fail instead.
        webkit_authentication_request_authenticate(request, nullptr);
        return TRUE;
    }
    // A retry means the proxy turned down the last answer. Sending the same credentials again
    // could go round in circles.
    if (webkit_authentication_request_is_retry(request)) {
        impl->Log(40, "The proxy refused the credentials again; the challenge is cancelled");
        webkit_authentication_request_cancel(request);
        return TRUE;
    }
    // Without a proxyCredentials callback both texts stay empty and are still sent; if the proxy
    // refuses them, the retry branch ends the exchange.
    std::pair<std::string, std::string> credentials;
    if (impl->events.proxyCredentials) credentials = impl->events.proxyCredentials();
    WebKitCredential* credential = webkit_credential_new(credentials.first.c_str(), credentials.second.c_str(),
                                                         WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
    webkit_authentication_request_authenticate(request, credential);
    webkit_credential_free(credential);
    return TRUE;
}

void OnParentAllocated(GtkWidget*, GdkRectangle* allocation, gpointer data) {
    WebView::Impl* impl = ImplOf(WEBKIT_WEB_VIEW(data));
    if (!impl) return;
    // The view follows the change in size, not the size itself, which keeps any margin set through
    // SetGeometry. When the parent grows from 800 to 1000, a view 700 wide becomes 900.
    const int dw = allocation->width - impl->parentWidth;
    const int dh = allocation->height - impl->parentHeight;
    impl->parentWidth = allocation->width;
    impl->parentHeight = allocation->height;
    // Placing the view can itself cause another allocation of the parent. With an unchanged size
    // that round ends here instead of posting Place again.
    if (dw == 0 && dh == 0) return;
    impl->width = std::max(0, impl->width + dw);
    impl->height = std::max(0, impl->height + dh);
    // A size request made during the parent's allocation is not applied: place the view after it.
    Post([view = WEBKIT_WEB_VIEW(g_object_ref(WEBKIT_WEB_VIEW(data)))] {
        if (WebView::Impl* current = ImplOf(view)) current->Place();
        g_object_unref(view);
    });
}

// Completes calls whose outcome nobody waits for. The result has to be collected to release it; a
// script error is freed and goes no further. It uses no Impl, so it may run after the WebView is
// gone.
void LogScriptError(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
}

}  // namespace

void WebView::Impl::Place() {
    // Without a parent the view's place is up to whoever embeds Widget(). With one, the view must
    // already be a child of the GtkFixed, so the constructor puts it there before the first call.
    if (!options.parent) return;
    gtk_fixed_move(GTK_FIXED(options.parent), GTK_WIDGET(view), x, y);
    gtk_widget_set_size_request(GTK_WIDGET(view), width, height);
}

WebView::WebView(const WebViewOptions& options, WebViewEvents events) : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    impl.options = options;
    impl.events = std::move(events);
    impl.token = RandomHex(16);
    impl.context = SharedContext(options.ephemeral);
    impl.content = webkit_user_content_manager_new();
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, options.developerExtras);
    webkit_settings_set_enable_tabs_to_links(settings, TRUE);
    // Every new window is refused below; the page's request still reaches it.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    // Sinking the floating reference gives the Impl a reference of its own, so the view survives
    // removal from its parent until the destructor releases it.
    impl.view = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.context,
                                                               "user-content-manager", impl.content,
                                                               "settings", settings, nullptr)));
    g_object_unref(settings);
    // Must come before the signals are connected, as the view's handlers find their state through
    // this entry and do nothing without it.
    g_object_set_data(G_OBJECT(impl.view), kImplKey, &impl);

    webkit_user_content_manager_register_script_message_handler(impl.content, kHandlerName);
    g_signal_connect(impl.content, (std::string("script-message-received::") + kHandlerName).c_str(),
                     G_CALLBACK(OnScriptMessage), &impl);
    // Added before the caller can load anything, so the first page already finds the bridge. The
    // script uses the message handler registered above and would fail without it.
    WebKitUserScript* script =
        webkit_user_script_new(BridgeScript(options.bridgeObjectName, impl.token).c_str(),
                               WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                               nullptr, nullptr);
    webkit_user_content_manager_add_script(impl.content, script);
    webkit_user_script_unref(script);
    impl.bridgeAttached = true;

    g_signal_connect(impl.view, "load-changed", G_CALLBACK(OnLoadChanged), nullptr);
    g_signal_connect(impl.view, "load-failed", G_CALLBACK(OnLoadFailed), nullptr);
    g_signal_connect(impl.view, "load-failed-with-tls-errors", G_CALLBACK(OnTlsErrors), nullptr);
    g_signal_connect(impl.view, "resource-load-started", G_CALLBACK(OnResourceStarted), nullptr);
    g_signal_connect(impl.view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
    g_signal_connect(impl.view, "create", G_CALLBACK(OnCreate), nullptr);
    g_signal_connect(impl.view, "context-menu", G_CALLBACK(OnContextMenu), nullptr);
    g_signal_connect(impl.view, "authenticate", G_CALLBACK(OnAuthenticate), nullptr);

    GtkWidget* widget = GTK_WIDGET(impl.view);
    gtk_drag_dest_unset(widget);  // nothing can be dropped on the view
    if (options.parent) {
        // A parent not yet laid out reports a width of 1. The view then starts at 1 as well, and
        // the first allocation of 800 adds 799, which makes it fill the parent.
        impl.parentWidth = gtk_widget_get_allocated_width(options.parent);
        impl.parentHeight = gtk_widget_get_allocated_height(options.parent);
        impl.width = impl.parentWidth;
        impl.height = impl.parentHeight;
        gtk_fixed_put(GTK_FIXED(options.parent), widget, 0, 0);
        impl.Place();
        g_signal_connect_object(options.parent, "size-allocate", G_CALLBACK(OnParentAllocated), impl.view,
                                GConnectFlags(0));
    }
    gtk_widget_set_visible(widget, options.visible);
}

// The order matters: the bridge is detached while view and content still exist, then the Impl is
// unlinked, and only then is loading stopped, so signals caused by the teardown find no Impl and
// reach no callback. The context is shared and stays.
WebView::~WebView() {
    Impl& impl = *impl_;
    DetachBridge();
    g_signal_handlers_disconnect_by_data(impl.content, &impl);
    g_object_set_data(G_OBJECT(impl.view), kImplKey, nullptr);
    webkit_web_view_stop_loading(impl.view);
    GtkWidget* widget = GTK_WIDGET(impl.view);
    // The actual parent is asked for instead of options.parent, since the widget may have been
    // embedded elsewhere or its parent may already be gone.
    if (GtkWidget* parent = gtk_widget_get_parent(widget)) gtk_container_remove(GTK_CONTAINER(parent), widget);
    gtk_widget_destroy(widget);
    g_object_unref(impl.view);
    g_object_unref(impl.content);
}

// The pointer is borrowed; a caller that wants to keep the widget beyond this WebView needs its
// own reference.
GtkWidget* WebView::Widget() const {
    return GTK_WIDGET(impl_->view);
}

void WebView::LoadUrl(const std::string& url) {
    webkit_web_view_load_uri(impl_->view, url.c_str());
}

// The arguments travel as one JSON text: {"a", "b"} becomes ["a","b"], which the fixed script
// parses and applies to the function. Quotes or code inside an argument therefore stay plain data.
void WebView::CallPageFunction(const std::string& function, const std::vector<std::string>& args) {
    Json::Value list(Json::arrayValue);
    for (const std::string& arg : args)
        list.append(arg);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    GVariantBuilder named;
    g_variant_builder_init(&named, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&named, "{sv}", "name", g_variant_new_string(function.c_str()));
    g_variant_builder_add(&named, "{sv}", "args", g_variant_new_string(Json::writeString(writer, list).c_str()));
    // The function is looked up when the script runs, so a page that does not define it ignores
    // the call without an error.
    static const char kBody[] =
        "const f = window[name];\n"
        "if (typeof f === 'function') f.apply(window, JSON.parse(args));\n";
    webkit_web_view_call_async_javascript_function(impl_->view, kBody, -1, g_variant_builder_end(&named), nullptr,
                                                   nullptr, nullptr, &LogScriptError, nullptr);
}

bool WebView::EvaluateScript(const std::string& script, int frameIndex, std::string& result) {
    struct Outcome {
        bool done = false;
        bool ok = false;
        std::string text;
    };
    // The wait below can time out before the engine answers. The callback therefore owns a share
    // of the outcome through holder, and a late answer writes to live memory instead of this
    // method's dead stack frame.
    auto outcome = std::make_shared<Outcome>();
    auto* holder = new std::shared_ptr<Outcome>(outcome);
    GVariantBuilder named;
    g_variant_builder_init(&named, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&named, "{sv}", "script", g_variant_new_string(script.c_str()));
    g_variant_builder_add(&named, "{sv}", "index", g_variant_new_int32(frameIndex));
    // Index 0 is the top window and 3 means window.frames[2]. A missing frame throws, which
    // arrives as an error without a value and makes the method return false.
    static const char kBody[] =
        "const target = index === 0 ? window : window.frames[index - 1];\n"
        "if (!target) throw new Error('no such frame');\n"
        "return target.eval(script);\n";
    webkit_web_view_call_async_javascript_function(
        impl_->view, kBody, -1, g_variant_builder_end(&named), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* asyncResult, gpointer data) {
            std::unique_ptr<std::shared_ptr<Outcome>> own(static_cast<std::shared_ptr<Outcome>*>(data));
            Outcome& out = **own;
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), asyncResult, &error);
            if (value) {
                // A script that yields undefined counts as a success with an empty text, not as a
                // failure.
                if (!jsc_value_is_undefined(value)) {
                    gchar* text = jsc_value_to_string(value);
                    out.text = Text(text);
                    g_free(text);
                }
                out.ok = true;
                g_object_unref(value);
            }
            if (error) g_error_free(error);
            out.done = true;
        },
        holder);
    // The answer is delivered through the main loop, so the wait has to keep that loop running,
    // and other callbacks may run before this method returns. After 30 seconds without an answer
    // ok is still false and result is left untouched.
    RunUntil([&] { return outcome->done; }, std::chrono::seconds(30));
    if (!outcome->ok) return false;
    result = outcome->text;
    return true;
}

void WebView::SetVisible(bool visible) {
    gtk_widget_set_visible(GTK_WIDGET(impl_->view), visible);
}

void WebView::SetGeometry(int x, int y, int width, int height) {
    impl_->x = x;
    impl_->y = y;
    impl_->width = std::max(0, width);
    // Negative sizes become 0, because GTK reads a size request of -1 as "use the natural size".
    impl_->height = std::max(0, height);
    impl_->Place();
}

void WebView::DetachBridge() {
    Impl& impl = *impl_;
    // Makes a second call harmless: the destructor calls this again even if the owner has already
    // detached the bridge.
    if (!impl.bridgeAttached) return;
    impl.bridgeAttached = false;
    // Removing the script covers pages loaded later, unregistering the handler cuts off a bridge
    // object the current page has kept, and the delete below takes the name from its window. The
    // bridge script is the one script added to this manager, so removing all of them loses nothing
    // else.
    webkit_user_content_manager_remove_all_scripts(impl.content);
    webkit_user_content_manager_unregister_script_message_handler(impl.content, kHandlerName);
    GVariantBuilder named;
    g_variant_builder_init(&named, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&named, "{sv}", "name", g_variant_new_string(impl.options.bridgeObjectName.c_str()));
    webkit_web_view_call_async_javascript_function(impl.view, "delete window[name];", -1,
                                                   g_variant_builder_end(&named), nullptr, nullptr, nullptr,
                                                   &LogScriptError, nullptr);
}

}  // namespace lumaris::platform::ui
