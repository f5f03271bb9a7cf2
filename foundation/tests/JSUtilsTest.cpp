/*
 * Checks JSUtils::ExecuteJSFunction, which evaluates a script, calls one function of it by name
 * with string arguments, and puts either the returned string or an error text in the same output.
 * A table covers the kinds of outcome; the other tests cover isolation between calls, the time
 * limit and the log lines. Error texts begin with the stage that failed: JSSyntaxError for a
 * script that does not parse, JSEvaluateError for global code that throws or is stopped, and
 * JSFunctionCallError for the call itself or a result that is not a string.
 */
#include "foundation/JSUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/js/JsContext.h"
#include "testing/support/LogCapture.h"

namespace {

using lumaris::testing::LogCapture;

struct JsCase {
    const char* name;
    std::string script;
    std::string function;
    std::vector<std::string> arguments;
    bool ok;
    std::string result;
    bool prefixOnly = false;  // result is the expected beginning, followed by the engine's text
};

// Sets the limit for one scope and clears it on every way out, including the early return of a
// failed ASSERT. It goes back to 0, not to an earlier limit, so scopes must not be nested.
class LimitScope {
public:
    explicit LimitScope(double seconds) { lumaris::platform::js::SetExecutionTimeLimit(seconds); }
    ~LimitScope() { lumaris::platform::js::SetExecutionTimeLimit(0); }
};

// Quotes, a backslash, line breaks, template syntax and multibyte characters: each could end or
// alter a string literal if the argument were pasted into script source unescaped.
const std::string kOddText = "q\"uo'te \\back\nline\r\t${x}` </script> \xc3\xa9 \xe2\x82\xac";

// A bare "JSFunctionCallError|" is the whole text when the function throws, is not defined or
// returns no string. An empty script parses, so it fails only at the call. The name "f(" reports a
// SyntaxError under the call's prefix, because the script itself is valid.
std::vector<JsCase> Cases() {
    return {
        {"two arguments", "function checkCompatibility(a, b) { return a + '|' + b; }", "checkCompatibility",
         {"{\"context\":\"YVM\"}\n", "{}"}, true, "{\"context\":\"YVM\"}\n|{}"},
        {"arguments arrive unchanged", "function echo(a) { return a; }", "echo", {kOddText}, true, kOddText},
        {"arguments are strings", "function f() { return typeof arguments[0] + arguments.length; }", "f",
         {"1", "2"}, true, "string2"},
        {"no arguments", "function f() { return 'none:' + arguments.length; }", "f", {}, true, "none:0"},
        {"JSON text of an object", "function f() { return JSON.stringify({a: 1}); }", "f", {}, true, "{\"a\":1}"},
        {"object result", "function f() { return {a: 1}; }", "f", {}, false, "JSFunctionCallError|"},
        {"number result", "function f() { return 7; }", "f", {}, false, "JSFunctionCallError|"},
        {"no result", "function f() {}", "f", {}, false, "JSFunctionCallError|"},
        {"function throws", "function f() { throw new Error('inside'); }", "f", {}, false, "JSFunctionCallError|"},
        {"empty script", "", "checkCompatibility", {"a", "b"}, false, "JSFunctionCallError|"},
        {"name not defined", "function g() { return 'g'; }", "f", {}, false, "JSFunctionCallError|"},
        {"name breaks the wrapper", "function f() { return 'f'; }", "f(", {}, false, "JSFunctionCallError|SyntaxError",
         true},
        {"syntax error", "function f( { return 'x'; }", "f", {}, false, "JSSyntaxError|SyntaxError", true},
        {"global code throws", "function f() { return 'x'; }\nthrow new Error('at load');", "f", {}, false,
         "JSEvaluateError|Error: at load"},
        {"no host objects",
         "function f() { return [typeof fetch, typeof XMLHttpRequest, typeof require, typeof print, typeof readFile,"
         " typeof process, typeof window].join(); }",
         "f", {}, true, "undefined,undefined,undefined,undefined,undefined,undefined,undefined"},
    };
}

}  // namespace

TEST(JSUtils, ResultsTable) {
    for (const JsCase& c : Cases()) {
        // The old text must be replaced on success and on failure alike.
        std::string result = "stale";
        EXPECT_EQ(JSUtils::ExecuteJSFunction(c.script, c.function, c.arguments, result), c.ok) << c.name;
        if (c.prefixOnly) {
            EXPECT_EQ(result.rfind(c.result, 0), 0u) << c.name << ": " << result;
            // The engine's message must follow the prefix, whatever its wording.
            EXPECT_GT(result.size(), c.result.size()) << c.name;
        } else {
            EXPECT_EQ(result, c.result) << c.name;
        }
    }
}

TEST(JSUtils, EveryCallGetsAFreshContext) {
    std::string result;
    ASSERT_TRUE(JSUtils::ExecuteJSFunction("var kept = 'one'; function f() { globalThis.leak = 1; return kept; }",
                                           "f", {}, result));
    EXPECT_EQ(result, "one");
    // typeof on an undeclared name gives "undefined" instead of throwing, so the call succeeds and
    // reports both globals as gone.
    ASSERT_TRUE(JSUtils::ExecuteJSFunction("function f() { return typeof kept + ',' + typeof leak; }", "f", {},
                                           result));
    EXPECT_EQ(result, "undefined,undefined");
}

TEST(JSUtils, ScriptPastTheTimeLimitFails) {
    LimitScope limit(0.2);
    std::string result;
    // The function's own try block cannot hold the stop, nor can the wrapper's.
    EXPECT_FALSE(JSUtils::ExecuteJSFunction("function f() { for (;;) { try { while (true) {} } catch (e) {} } }", "f",
                                            {}, result));
    EXPECT_EQ(result.rfind("JSFunctionCallError|", 0), 0u) << result;
    EXPECT_GT(result.size(), std::string("JSFunctionCallError|").size());

    // The script is stopped while its global code runs, before "f" is looked up, hence the other
    // prefix although "f" is not defined.
    EXPECT_FALSE(JSUtils::ExecuteJSFunction("while (true) {}", "f", {}, result));
    EXPECT_EQ(result.rfind("JSEvaluateError|", 0), 0u) << result;

    // The next call runs normally.
    EXPECT_TRUE(JSUtils::ExecuteJSFunction("function f() { return 'ok'; }", "f", {}, result));
    EXPECT_EQ(result, "ok");
}

TEST(JSUtils, FailuresAreLogged) {
    LogCapture log;
    std::string result;
    // One failure of this kind logs both lines.
    JSUtils::ExecuteJSFunction("function f() { return 1; }", "f", {}, result);
    EXPECT_TRUE(log.Has("JS Error: Failed in function execution. Either the return value is non-string or function "
                        "threw an exception."));
    EXPECT_TRUE(log.Has("Return value of JScript is not a string or an exception occured in JSScript passed for "
                        "execution."));
    log.Clear();
    JSUtils::ExecuteJSFunction("function f( {", "f", {}, result);
    EXPECT_TRUE(log.Has("JS Error: Incorrect Syntax."));
    log.Clear();
    JSUtils::ExecuteJSFunction("function f() { return 'x'; }", "f", {}, result);
    const auto lines = log.WithText("Executed JS Function successfully.");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 20);
    EXPECT_EQ(lines[0].className, "JSUtils");
}
