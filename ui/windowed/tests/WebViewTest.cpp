/*
 * Drives real WebKitGTK views through HTMLView and checks what they report back. Each test takes a
 * record from Data(), whose callbacks feed one Recorder, creates a view and points it at an
 * installer page or a loopback fixture server. Loading, layout and logging finish later than the
 * call that causes them, so a test waits for an event or log line before it asserts. The recorder
 * and the log keep collecting across pages and views, so they are cleared where a later phase
 * could mistake an old entry for a new one.
 */
#include <json/value.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/SquidProxy.h"
#include "testing/fixtures/TestPki.h"
#include "testing/support/LoopbackPort.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TesterAtConsole.h"
#include "ui/windowed/HTMLView.h"
#include "ui/windowed/HTMLViewProxyManager.h"
#include "ui/windowed/WebViewDelegate.h"
#include "ui/windowed/tests/GuiTest.h"

using guitest::Event;
using guitest::LogHas;
using guitest::Recorder;
using guitest::Wait;
using lumaris::testing::Answer;
using lumaris::testing::FixtureServer;
using lumaris::testing::ProfileScope;
using lumaris::testing::ReadFile;
using lumaris::testing::SquidProxy;
using lumaris::testing::WriteFile;

namespace {

const std::string kPages = "lumaris://app/";

// The body goes in unescaped, which lets callers pass scripts and images as markup.
std::string Html(const std::string& body) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"></head><body style=\"font:18px sans-serif\">" + body +
           "</body></html>";
}

// The status is separate from the body, so a 404 or 401 still carries a page that WebKit can
// render and finish loading.
Answer HtmlAnswer(int status, const std::string& body) {
    return Answer::Status(status, Html(body)).With("Content-Type", "text/html; charset=utf-8");
}

// The cast adds no reference, so the pointer is good only while the view keeps its widget. Call it
// after a successful create(), since the delegate is dereferenced at once.
WebKitWebView* WebKitViewOf(HTMLView& view) {
    return WEBKIT_WEB_VIEW(view.delegate()->getWebView());
}

// GoogleTest builds a new fixture object for each test, so recorded events do not leak from one
// test into the next. Views are locals of the test body and are destroyed before recorder_, which
// their callbacks use.
class WebViews : public guitest::GuiTest {
protected:
    // Each call returns a new record with the same parent and recorder, so two views in one test
    // report into the same event list. Other fields are set by the test before create().
    HtmlViewInitData Data() {
        HtmlViewInitData data;
        data.parentViewPtr = fixed_;
        recorder_.Attach(data);
        return data;
    }
    Recorder recorder_;
};

}  // namespace

TEST_F(WebViews, CreationFollowsTheRecord) {
    ProfileScope profile;
    HtmlViewInitData data = Data();
    data.initUrl = kPages + "plain.html";
    HTMLView shown;
    ASSERT_TRUE(shown.create(data));
    WebKitWebView* view = WebKitViewOf(shown);
    EXPECT_TRUE(webkit_web_view_is_ephemeral(view));
    EXPECT_FALSE(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view)));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(view)));
    ASSERT_TRUE(Wait([&] { return recorder_.Has("complete", kPages + "plain.html"); }));
    // GTK hands out sizes while its main loop runs, so the width is polled; once it is right, the
    // height from the same allocation can be read directly.
    ASSERT_TRUE(Wait([&] { return gtk_widget_get_allocated_width(GTK_WIDGET(view)) == 800; }));
    EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(view)), 600);
    // Nothing can be dropped on the view.
    EXPECT_EQ(gtk_drag_dest_get_target_list(GTK_WIDGET(view)), nullptr);

    // The arguments are width, height, x, y: 400, 300, 100, 50 ends as a 400 by 300 allocation at
    // (100, 50). Waiting for width 400 proves the new layout has replaced the 800 wide one.
    ASSERT_TRUE(shown.resize(400, 300, 100, 50));
    ASSERT_TRUE(Wait([&] { return gtk_widget_get_allocated_width(GTK_WIDGET(view)) == 400; }));
    GtkAllocation allocation;
    gtk_widget_get_allocation(GTK_WIDGET(view), &allocation);
    EXPECT_EQ(allocation.x, 100);
    EXPECT_EQ(allocation.y, 50);
    EXPECT_EQ(allocation.height, 300);
    SavePng("-resized");
    // The resource scheme serves its folder only; scripts run in the top frame or a child frame.
    std::map<std::string, std::string> script = {{"script", "document.body.innerText"}, {"index", "0"}};
    // The map carries both directions: script and index go in, and the result comes back under
    // retVal.
    shown.delegate()->executeScript(script);
    EXPECT_EQ(script["retVal"], "Installer page\n\nServed from the resources folder.");
    // An unknown host under the scheme still ends in "complete", so only the text of the document
    // shows that nothing was found.
    shown.setUrl("lumaris://other/plain.html");
    ASSERT_TRUE(Wait([&] { return recorder_.Has("complete", "lumaris://other/plain.html"); }));
    // The map is filled anew because the last call left its retVal there, and a stale value could
    // pass for a fresh answer.
    script = {{"script", "document.body.innerText"}, {"index", "0"}};
    shown.delegate()->executeScript(script);
    EXPECT_EQ(script["retVal"], "Not found");
    // Index 0 reached the top frame, so 1 asks for a child. The failure shows as a missing key,
    // which is why the map must not hold an older retVal.
    script = {{"script", "1 + 1"}, {"index", "1"}};
    shown.delegate()->executeScript(script);
    EXPECT_EQ(script.count("retVal"), 0u);  // there is no child frame
    ASSERT_TRUE(shown.hide());
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(view)));
    ASSERT_TRUE(shown.show());
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(view)));

    // The debug marker turns on the developer extras; a record without private browsing keeps data.
    lumaris::testing::MakeDirs(profile.Root() + "/Library/Application Support/Orvex");
    // The file is empty, so its presence alone has to switch the mode. It is written before the
    // second create(); the first view, made without it, had the extras off.
    WriteFile(profile.Root() + "/Library/Application Support/Orvex/webview.debug", "");
    HtmlViewInitData second = Data();
    second.enablePrivateBrowsing = false;
    second.showOnInit = false;
    HTMLView hidden;
    ASSERT_TRUE(hidden.create(second));
    EXPECT_TRUE(hidden.delegate()->isDebugMode());
    EXPECT_TRUE(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(WebKitViewOf(hidden))));
    EXPECT_FALSE(webkit_web_view_is_ephemeral(WebKitViewOf(hidden)));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(WebKitViewOf(hidden))));

    // An empty facade does nothing.
    HTMLView empty;
    // create() was never called on this object, so these calls must return false without needing a
    // delegate.
    EXPECT_FALSE(empty.setUrl(kPages + "plain.html"));
    EXPECT_FALSE(empty.sendMessage("a", "b"));
    EXPECT_FALSE(empty.show());
    EXPECT_FALSE(empty.resize(1, 1, 0, 0));
}

// The page sends three messages while it loads and afterwards echoes each message it receives,
// which lets one recorder check both directions of the bridge.
TEST_F(WebViews, BridgeRoundTrip) {
    HtmlViewInitData data = Data();
    data.initUrl = kPages + "bridge.html";
    HTMLView view;
    ASSERT_TRUE(view.create(data));
    ASSERT_TRUE(Wait([&] { return recorder_.Has("message", "documentReady"); }));

    const std::vector<Event> start = recorder_.Of("message");
    // The wait ended on documentReady, and the first two entries are other messages, so a count of
    // 3 makes start[2] the documentReady event.
    ASSERT_EQ(start.size(), 3u);
    EXPECT_EQ(start[0].a, "fooResult");
    EXPECT_EQ(start[0].b, "undefined");  // JSObject.foo(1) is ignored and returns undefined
    EXPECT_EQ(start[1].a, "oneArgument");
    EXPECT_EQ(start[1].b, "");
    EXPECT_EQ(start[2].b, "");
    // The conversions must reach the log literally, which holds only if page text is logged as
    // data and not used as a format string.
    EXPECT_TRUE(guitest::LogHas(30, "page says %s %n %x"));
    for (const auto& line : guitest::LogLines()) {
        if (line.text.find("page says") != std::string::npos) {
            EXPECT_EQ(line.className, "JS");
        }
    }

    // Each pair holds characters with a meaning in JavaScript, HTML, JSON or printf and must come
    // back unchanged. Text that broke out of its string would call messageFromHtml itself and
    // upset the count or the comparison. The last pair checks that an empty name and payload are
    // still delivered.
    const std::vector<std::pair<std::string, std::string>> sent = {
        {"showWelcomeScreen", "{\"name\":\"O'Neil \\\"quoted\\\"\"}"},
        {"line\nbreaks", "first\nsecond\r\nthird"},
        {"percent", "%s %d %n"},
        {"unicode", "Grüße, 日本語, emoji \xF0\x9F\x98\x80"},
        {"closing", "</script><script>JSObject.messageFromHtml('injected','')</script>"},
        {"backslash", "\\'); JSObject.messageFromHtml('injected', '"},
        {"", ""},
    };
    // Drops the three start messages so that echoed[i] lines up with sent[i].
    recorder_.Clear();
    // Sends from a second thread while the test thread sits in join() and handles no GTK events.
    // sendMessage therefore has to hand its work over and return; waiting there for the page would
    // deadlock.
    std::thread sender([&] {
        for (const auto& [name, payload] : sent)
            view.sendMessage(name, payload);
    });
    sender.join();
    ASSERT_TRUE(Wait([&] { return recorder_.Of("message").size() >= sent.size(); }));
    const std::vector<Event> echoed = recorder_.Of("message");
    ASSERT_EQ(echoed.size(), sent.size());
    // Comparing by index also checks that messages keep their order.
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(echoed[i].a, sent[i].first) << i;
        EXPECT_EQ(echoed[i].b, sent[i].second) << i;
    }
    SavePng();
}

TEST_F(WebViews, BridgeAnswersOnlyTheTopFrameOfInstallerPages) {
    FixtureServer server(FixtureServer::Scheme::Http);
    server.Route("/web.html", [](const auto&) {
        return HtmlAnswer(200, "<h1>A web page</h1><script>JSObject.messageFromHtml('fromWeb', '')</script>");
    });
    // The frame tries three ways in: the raw message handler with a made-up token, the parent's
    // JSObject, and a JSObject of its own. Access to a parent of another origin throws, so the
    // catch is needed for the third attempt to run.
    server.Route("/frame.html", [](const auto&) {
        return HtmlAnswer(200,
                          "<p>foreign frame</p><script>"
                          "window.webkit.messageHandlers.lumarisBridge.postMessage(JSON.stringify("
                          "{token: 'guess', method: 'messageFromHtml', args: ['forgedPost', '']}));"
                          "try { parent.JSObject.messageFromHtml('forgedParent', ''); } catch (e) {}"
                          "if (window.JSObject) JSObject.messageFromHtml('forgedOwn', '');"
                          "</script>");
    });
    HtmlViewInitData data = Data();
    HTMLView view;
    ASSERT_TRUE(view.create(data));

    view.setUrl(kPages + "frames.html?frame=" + server.Url("/frame.html"));
    ASSERT_TRUE(Wait([&] { return recorder_.Has("message", "framesDone"); }));
    // Waiting for the log line shows that a call was really made and refused; without it the test
    // could pass before the frame's script had run.
    ASSERT_TRUE(Wait([&] { return LogHas(40, "Bridge call dropped"); }));
    SavePng("-frame");

    // The frame's refusal is still in the log and would satisfy the next wait at once, so the log
    // is emptied before the web page loads as the top frame.
    guitest::ClearLog();
    view.setUrl(server.Url("/web.html"));
    ASSERT_TRUE(Wait([&] { return recorder_.Has("complete", server.Url("/web.html")); }));
    ASSERT_TRUE(Wait([&] { return LogHas(40, "Bridge call dropped"); }));
    // The recorder was not cleared between the two pages, so this loop covers the messages of
    // both.
    for (const Event& event : recorder_.Of("message"))
        EXPECT_EQ(event.a, "framesDone");
}

TEST_F(WebViews, LoadResults) {
    FixtureServer server(FixtureServer::Scheme::Http);
    // Nothing listens on this port, so a connection is refused at once instead of timing out.
    const std::string closed = "http://127.0.0.1:" + std::to_string(lumaris::testing::UnusedLoopbackPort());
    server.Route("/page.html", [&](const auto&) {
        return HtmlAnswer(200, "<h1>Page with two broken images</h1><img src=\"/missing.png\"><img src=\"" + closed +
                                   "/gone.png\">");
    });
    server.Route("/missing.png", [](const auto&) { return Answer::Status(404, "no"); });
    server.Route("/notfound.html", [](const auto&) { return HtmlAnswer(404, "not found"); });
    server.Route("/unauthorized.html", [](const auto&) { return HtmlAnswer(401, "unauthorized"); });
    server.Route("/bad.html", [](const auto&) { return HtmlAnswer(400, "bad request"); });
    HtmlViewInitData data = Data();
    HTMLView view;
    ASSERT_TRUE(view.create(data));

    // A page whose images fail: complete, with a warning for each image.
    const std::string page = server.Url("/page.html");
    view.setUrl(page);
    // The page's completion and the two image failures may arrive in any order, so the wait asks
    // for all of them.
    ASSERT_TRUE(Wait([&] { return recorder_.Has("complete", page) && recorder_.Of("warning").size() >= 2; }));
    SavePng("-images");
    EXPECT_TRUE(recorder_.Of("error").empty());
    std::vector<Event> warnings = recorder_.Of("warning");
    ASSERT_EQ(warnings.size(), 2u);
    // The images fail independently, so the warnings are sorted by descending type to give the
    // checks a fixed order.
    std::sort(warnings.begin(), warnings.end(), [](const Event& x, const Event& y) { return x.type > y.type; });
    // In a warning, a is the page and b the resource that failed. The image answered with 404
    // gives type 2 with the status as its code; the one on the closed port gives type 1 with code
    // -1004.
    EXPECT_EQ(warnings[0].type, 2);
    EXPECT_EQ(warnings[0].a, page);
    EXPECT_EQ(warnings[0].b, server.Url("/missing.png"));
    EXPECT_EQ(warnings[0].code, 404);
    EXPECT_EQ(warnings[1].type, 1);
    EXPECT_EQ(warnings[1].a, page);
    EXPECT_EQ(warnings[1].b, closed + "/gone.png");
    EXPECT_EQ(warnings[1].code, -1004);

    // One main load and its expected outcome. complete and type are independent, because a load
    // can both finish and report an error.
    struct Row {
        std::string url;
        bool complete;
        int32_t type;  // of the error; 0: none
        int32_t code;
    };
    // A 404 or 401 page finishes and also reports an error, a 400 page finishes without one, and
    // the closed port reports an error and never finishes.
    const Row rows[] = {
        {server.Url("/notfound.html"), true, 2, 404},
        {server.Url("/unauthorized.html"), true, 2, 401},
        {server.Url("/bad.html"), true, 0, 0},
        {closed + "/page.html", false, 1, -1004},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        recorder_.Clear();
        view.setUrl(row.url);
        ASSERT_TRUE(Wait([&] { return recorder_.Has("complete", row.url) || recorder_.Has("error", row.url); }));
        // The first wait may have ended on the error. For a row such as the 404, where both events
        // are due, this one lets the completion arrive before it is checked.
        if (row.complete) {
            ASSERT_TRUE(Wait([&] { return recorder_.Has("complete", row.url); }));
        }
        EXPECT_EQ(recorder_.Has("complete", row.url), row.complete);
        const std::vector<Event> errors = recorder_.Of("error");
        if (row.type == 0) {
            EXPECT_TRUE(errors.empty());
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].a, row.url);
            EXPECT_EQ(errors[0].type, row.type);
            EXPECT_EQ(errors[0].code, row.code);
        }
        EXPECT_TRUE(recorder_.Of("warning").empty());
    }

    // A main load cancelled by the next one: a warning.
    Answer slow = HtmlAnswer(200, "slow");
    // The delay is far longer than the test needs, so the load is still pending when the next
    // setUrl replaces it.
    slow.delay = std::chrono::minutes(5);
    server.Enqueue("/slow.html", slow);
    recorder_.Clear();
    view.setUrl(server.Url("/slow.html"));
    // The request must have reached the server first; otherwise the second setUrl could replace a
    // load that had not yet begun.
    ASSERT_TRUE(Wait([&] { return !server.RequestsFor("/slow.html").empty(); }));
    view.setUrl(server.Url("/bad.html"));
    ASSERT_TRUE(Wait([&] { return recorder_.Has("complete", server.Url("/bad.html")); }));
    warnings = recorder_.Of("warning");
    ASSERT_EQ(warnings.size(), 1u);
    // The failed resource is the main document itself, so both fields hold the same address,
    // unlike the image warnings above.
    EXPECT_EQ(warnings[0].a, server.Url("/slow.html"));
    EXPECT_EQ(warnings[0].b, server.Url("/slow.html"));
    EXPECT_EQ(warnings[0].code, -999);
    EXPECT_TRUE(recorder_.Of("error").empty());
}

TEST_F(WebViews, NewWindowsOpenTheBrowserForWebUrlsOnly) {
    ProfileScope profile;
    const std::string opened = profile.Dir() + "/opened";
    const std::string opener = profile.Dir() + "/opener.sh";
    // The script appends one line per argument, so launches add up in the file instead of
    // overwriting each other.
    WriteFile(opener, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened + "'\n");
    // The system runs a script directly only if its execute bit is set.
    chmod(opener.c_str(), 0755);
    Json::Value tools(Json::objectValue);
    tools["xdg-open"] = opener;
    Json::Value extra(Json::objectValue);
    extra["tools"] = tools;
    extra["consoleUser"] = lumaris::testing::ConsoleUserIsTester();
    // The replacement tool has to be in the profile before the page loads and asks for its
    // windows.
    profile.Update(extra);

    HtmlViewInitData data = Data();
    HTMLView view;
    ASSERT_TRUE(view.create(data));
    const std::string page =
        kPages + "popups.html?open=https://127.0.0.1:9/window&link=http://127.0.0.1:9/link";
    view.setUrl(page);
    ASSERT_TRUE(Wait([&] { return recorder_.Has("message", "popupsDone"); }));
    // Reads the file anew on each call, so it can be polled while openers are still writing. Each
    // opener is a process of its own and may finish in either order, hence the sort.
    auto lines = [&] {
        std::vector<std::string> out;
        std::istringstream text(ReadFile(opened));
        for (std::string line; std::getline(text, line);)
            out.push_back(line);
        std::sort(out.begin(), out.end());
        return out;
    };
    // Two lines account for the web addresses, and the log entry shows that the page also tried
    // another kind of address and was turned down.
    ASSERT_TRUE(Wait([&] { return lines().size() >= 2 && LogHas(40, "not http or https"); }));
    EXPECT_EQ(lines(), (std::vector<std::string>{"http://127.0.0.1:9/link", "https://127.0.0.1:9/window"}));
    // The view must stay on its own page; a popup or link that navigated it would change this
    // address.
    EXPECT_EQ(std::string(webkit_web_view_get_uri(WebKitViewOf(view))), page);
    SavePng();
}

TEST_F(WebViews, ProxyChallengesAreAnsweredOnce) {
    // An empty string means squid can be run; anything else is the reason shown for skipping the
    // test.
    const std::string why = SquidProxy::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    // Basic authentication joins user and password with a colon and splits at the first one, so a
    // password with its own colon checks that the rest is kept.
    SquidProxy squid({SquidProxy::Auth::Basic, "installer", "s3cret:pass"});
    ASSERT_TRUE(squid.Running()) << squid.Error();
    FixtureServer server(FixtureServer::Scheme::Http);
    server.Route("/proxied.html", [](const auto&) { return HtmlAnswer(200, "<h1>Through the proxy</h1>"); });
    Json::Value proxy(Json::objectValue);
    proxy["http"] = squid.Url();
    proxy["https"] = squid.Url();
    Json::Value extra(Json::objectValue);
    extra["proxy"] = proxy;
    ProfileScope profile(extra);

    // A wrong password: the repeated challenge is cancelled (the page's load ends cancelled, a
    // warning), nothing loops.
    HtmlViewInitData data = Data();
    data.proxyUserName = "installer";
    data.proxyPassword = "wrong";
    HTMLView view;
    ASSERT_TRUE(view.create(data));
    // The query tells the two loads apart in the recorder, while both reach the same server route.
    const std::string wrongUrl = server.Url("/proxied.html?wrong");
    view.setUrl(wrongUrl);
    ASSERT_TRUE(Wait([&] { return !recorder_.Events().empty(); }));
    ASSERT_TRUE(Wait([&] { return LogHas(40, "refused the credentials again"); }));
    const std::vector<Event> events = recorder_.Events();
    // Counting events of every kind rules out an extra completion or error beside the warning.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "warning");
    EXPECT_EQ(events[0].b, wrongUrl);
    EXPECT_EQ(events[0].code, -999);
    SavePng("-wrong");
    // Zero requests at the server shows that squid refused the load itself and forwarded nothing.
    EXPECT_EQ(server.RequestCount(), 0u);
    // squid logs URLs without their query.
    ASSERT_TRUE(squid.WaitForAccessLog({"/proxied.html", "/407"}, std::chrono::seconds(30)));
    size_t refused = 0;
    for (const std::string& line : squid.AccessLog())
        refused += line.find("/proxied.html") != std::string::npos;
    EXPECT_LE(refused, 3u);

    // The right password (set on the views after creation), in a network session of its own (the
    // one above keeps the refused answer): the page loads through the proxy as that user.
    recorder_.Clear();
    HtmlViewInitData keeping = Data();
    keeping.enablePrivateBrowsing = false;
    HTMLView second;
    ASSERT_TRUE(second.create(keeping));
    ASSERT_TRUE(second.setAuthProxy("installer", "s3cret:pass"));
    // The first view still exists, so both are registered with the one manager.
    EXPECT_EQ(HTMLViewProxyManager::existingInstance()->getWebViewInstances().size(), 2u);
    const std::string rightUrl = server.Url("/proxied.html?right");
    second.setUrl(rightUrl);
    ASSERT_TRUE(Wait([&] { return recorder_.Has("complete", rightUrl) || recorder_.Has("error", rightUrl); }));
    EXPECT_TRUE(recorder_.Has("complete", rightUrl));
    EXPECT_TRUE(recorder_.Of("error").empty());
    // The failed attempts never got past squid, so the server has seen this load alone.
    EXPECT_EQ(server.RequestsFor("/proxied.html").size(), 1u);
    EXPECT_TRUE(squid.WaitForAccessLog({"/proxied.html", "installer", "/200"}, std::chrono::seconds(30)));
    SavePng("-right");

    // The last view gone, the credentials are forgotten.
    view.destroy();
    EXPECT_EQ(HTMLViewProxyManager::existingInstance()->getProxyPassword(), "s3cret:pass");
    second.destroy();
    EXPECT_EQ(HTMLViewProxyManager::existingInstance(), nullptr);
}

// Loads the same address twice with the same record, changing only the profile's CA setting, so
// that setting alone decides the outcome.
TEST_F(WebViews, ServerCertificatesAreCheckedAgainstTheTrustedCaFile) {
    FixtureServer server(FixtureServer::Scheme::Https);
    server.Route("/secure.html", [](const auto&) { return HtmlAnswer(200, "<h1>Verified with the test CA</h1>"); });
    HtmlViewInitData data = Data();
    const std::string url = server.Url("/secure.html");
    {
        // The block ends this profile and its view before the trusted profile is set up; the view,
        // declared later, is destroyed first.
        ProfileScope untrusted;
        HTMLView view;
        ASSERT_TRUE(view.create(data));
        view.setUrl(url);
        // Accepts either event, so a wrongly accepted certificate fails the checks below instead
        // of running into the timeout.
        ASSERT_TRUE(Wait([&] { return recorder_.Has("error", url) || recorder_.Has("complete", url); }));
        const std::vector<Event> errors = recorder_.Of("error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].type, 2);
        EXPECT_EQ(errors[0].code, -1203);
        EXPECT_FALSE(recorder_.Has("complete", url));
    }
    // The address is the same in both halves, so the old error would end the next wait at once and
    // fail its last check.
    recorder_.Clear();
    Json::Value extra(Json::objectValue);
    extra["trustedCaFile"] = lumaris::testing::TestPki::Shared().CaFile();
    ProfileScope trusted(extra);
    HTMLView view;
    ASSERT_TRUE(view.create(data));
    view.setUrl(url);
    ASSERT_TRUE(Wait([&] { return recorder_.Has("complete", url) || recorder_.Of("error").size() > 0; }));
    EXPECT_TRUE(recorder_.Has("complete", url));
    EXPECT_TRUE(recorder_.Of("error").empty());
    SavePng();
}
