/*
 * Evaluates scripts in contexts from CreateGlobalContext and compares the text they yield: which
 * globals exist, whether one context sees another's, and what the time limit does. Evaluate makes
 * and releases a context for each script, so the scripts share nothing but the process-wide limit,
 * which LimitScope sets and resets.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/js/JsContext.h"

namespace js = lumaris::platform::js;

namespace {

// Evaluates the script; its string value, or "throws:" and the exception's text.
std::string Evaluate(const std::string& script) {
    JSGlobalContextRef context = js::CreateGlobalContext();
    if (!context) return "no context";
    JSStringRef source = JSStringCreateWithUTF8CString(script.c_str());
    JSValueRef exception = nullptr;
    // On an exception the returned value is null, so the conversion below has to take the
    // exception instead.
    JSValueRef value = JSEvaluateScript(context, source, nullptr, nullptr, 1, &exception);
    JSStringRelease(source);
    std::string out = exception ? "throws:" : "";
    JSStringRef text = JSValueToStringCopy(context, exception ? exception : value, nullptr);
    if (text) {
        std::string buffer(JSStringGetMaximumUTF8CStringSize(text), '\0');
        // The count returned includes the terminating zero: 6 for "after", cut to 5.
        buffer.resize(JSStringGetUTF8CString(text, buffer.data(), buffer.size()) - 1);
        out += buffer;
        JSStringRelease(text);
    }
    JSGlobalContextRelease(context);
    return out;
}

class LimitScope {
public:
    explicit LimitScope(double seconds) { js::SetExecutionTimeLimit(seconds); }
    // Zero is not positive, so this restores the default and not the limit that held before.
    ~LimitScope() { js::SetExecutionTimeLimit(0); }
};

}  // namespace

TEST(JsContext, HasOnlyTheLanguageBuiltIns) {
    EXPECT_EQ(Evaluate("[typeof JSON, typeof Math, typeof fetch, typeof XMLHttpRequest, typeof require,"
                  " typeof print, typeof readFile, typeof window, typeof process].join()"),
              "object,object,undefined,undefined,undefined,undefined,undefined,undefined,undefined");
}

TEST(JsContext, ContextsDoNotShareGlobals) {
    EXPECT_EQ(Evaluate("var shared = 1; String(shared)"), "1");
    EXPECT_EQ(Evaluate("typeof shared"), "undefined");
}

TEST(JsContext, EndlessScriptIsStoppedAndCannotCatchTheStop) {
    LimitScope limit(0.2);
    // If the script could catch the stop, the outer loop would start again and Evaluate would not
    // return.
    const std::string result = Evaluate("for (;;) { try { while (true) {} } catch (e) {} } 'never'");
    EXPECT_EQ(result.rfind("throws:", 0), 0u) << result;
    // Contexts made afterwards run normally.
    EXPECT_EQ(Evaluate("'after'"), "after");
}

TEST(JsContext, LimitIsSettableAndDefaultsToAFewSeconds) {
    EXPECT_EQ(js::ExecutionTimeLimit(), js::kDefaultExecutionTimeLimitSeconds);
    {
        LimitScope limit(1.5);
        EXPECT_EQ(js::ExecutionTimeLimit(), 1.5);
    }
    EXPECT_EQ(js::ExecutionTimeLimit(), js::kDefaultExecutionTimeLimitSeconds);
}
