/*
 * Runs one named function of a script inside a throwaway JavaScriptCore context and turns the
 * outcome into text. ExecuteJSFunction checks the syntax, evaluates the global code so that the
 * function comes into being, then hands over to CallWrappedFunction, which builds a small function
 * around the call and accepts only a string back. ValueToText turns both results and exceptions
 * into UTF-8. The steps must keep this order and share one context, because the wrapper finds the
 * function by name among that context's globals.
 */
#include "foundation/JSUtils.h"

#include "foundation/FoundationLog.h"
#include "foundation/StringUtils.h"

namespace JSUtils {
namespace {

constexpr const char* kTag = "JSUtils";

// Owns one engine string.
class EngineString {
public:
    explicit EngineString(const std::string& text) : ref_(JSStringCreateWithUTF8CString(text.c_str())) {}
    ~EngineString() {
        // A moved-from object holds null and has nothing to release.
        if (ref_) JSStringRelease(ref_);
    }
    EngineString(const EngineString&) = delete;
    EngineString& operator=(const EngineString&) = delete;
    // Lets a growing vector relocate its elements although copying is deleted; the reference
    // changes owner and is still released once.
    EngineString(EngineString&& other) noexcept : ref_(other.ref_) { other.ref_ = nullptr; }
    JSStringRef get() const { return ref_; }

private:
    JSStringRef ref_;
};

// Braces and hyphens are dropped from the GUID because they cannot stand in a JavaScript
// identifier; what is left makes the wrapper's name differ from call to call.
std::string WrapperName(const std::string& functionName) {
    std::string guid;
    OOBEUtils::CreateGUID(guid);
    std::string out;
    for (char c : guid)
        if (c != '{' && c != '}' && c != '-') out += c;
    return functionName + out;
}

}  // namespace

void ValueToText(JSContextRef context, JSValueRef value, std::string& text) {
    text.clear();
    if (!value) return;
    // Converting an object can run the script's own toString and fail. No exception slot is
    // passed, so that error is dropped and the text stays empty.
    JSStringRef string = JSValueToStringCopy(context, value, nullptr);
    if (!string) return;
    std::string buffer(JSStringGetMaximumUTF8CStringSize(string), '\0');
    const size_t written = JSStringGetUTF8CString(string, buffer.data(), buffer.size());
    // The written count includes the closing NUL: "abc" gives 4 and the buffer shrinks to 3
    // characters.
    buffer.resize(written > 0 ? written - 1 : 0);
    text = std::move(buffer);
    JSStringRelease(string);
}

bool CallWrappedFunction(JSContextRef context, const std::string& functionName,
                         const std::vector<std::string>& arguments, JSValueRef& returned, JSValueRef& exception,
                         oobe::Logger* logger) {
    // This vector owns the strings behind the bare references in nameRefs, so it has to live until
    // the wrapper is created. Growth moves the owners but leaves the references themselves valid.
    std::vector<EngineString> names;
    std::vector<JSStringRef> nameRefs;
    std::vector<JSValueRef> values;
    std::string parameterList;
    for (size_t k = 0; k < arguments.size(); ++k) {
        const std::string name = "oqwArg" + std::to_string(k);
        names.emplace_back(name);
        nameRefs.push_back(names.back().get());
        EngineString argument(arguments[k]);
        // Arguments travel as values and not as source text, so quotes or line breaks in them need
        // no escaping. The value keeps its own hold on the characters, so the temporary string may
        // be released at the end of this pass.
        values.push_back(JSValueMakeString(context, argument.get()));
        if (k > 0) parameterList += ",";
        parameterList += name;
    }
    // With functionName "check" and two arguments the body is: try { return
    // check(oqwArg0,oqwArg1); } catch (e) { return false;}
    const EngineString body("try { return " + functionName + "(" + parameterList + "); } catch (e) { return false;}");
    const EngineString wrapperName(WrapperName(functionName));
    const EngineString empty("");
    // Set before anything can fail, so that a failed wrapper creation also leaves an empty string
    // here.
    returned = JSValueMakeString(context, empty.get());
    exception = nullptr;

    std::string text;
    JSObjectRef wrapper = JSObjectMakeFunction(context, wrapperName.get(), static_cast<unsigned>(nameRefs.size()),
                                               nameRefs.empty() ? nullptr : nameRefs.data(), body.get(), nullptr, 1,
                                               &exception);
    if (exception || !wrapper) {
        ValueToText(context, exception, text);
        OOBEUtils::Report(logger, 50, kTag,
                          "Failed in JSObjectMakeFunction.Exception: %s while creating the wrapper function.",
                          text.c_str());
        return false;
    }
    JSValueRef value = JSObjectCallAsFunction(context, wrapper, nullptr, values.size(),
                                              values.empty() ? nullptr : values.data(), &exception);
    // What the function itself throws is caught inside the wrapper, so an exception seen here got
    // past that catch, as when the engine terminates execution.
    if (exception) {
        ValueToText(context, exception, text);
        OOBEUtils::Report(logger, 50, kTag,
                          "Failed in JSObjectCallAsFunction.Exception: %s while calling the wrapper function.",
                          text.c_str());
        returned = JSValueMakeString(context, empty.get());
        return false;
    }
    if (!value) {
        OOBEUtils::Report(logger, 50, kTag, "Return value of JScript is NULL.");
        returned = JSValueMakeString(context, empty.get());
        return false;
    }
    // The false from the wrapper's catch also ends here, with exception still null.
    if (!JSValueIsString(context, value)) {
        OOBEUtils::Report(logger, 50, kTag,
                          "Return value of JScript is not a string or an exception occured in JSScript passed "
                          "for execution.");
        returned = JSValueMakeString(context, empty.get());
        return false;
    }
    returned = value;
    return true;
}

bool ExecuteJSFunction(const std::string& script, const std::string& functionName,
                       const std::vector<std::string>& arguments, std::string& result, oobe::Logger* logger) {
    result.clear();
    JSGlobalContextRef context = lumaris::platform::js::CreateGlobalContext();
    if (!context) {
        result = "JSGlobalContextCreateError";
        OOBEUtils::Report(logger, 50, kTag, "Failed in JSGlobalContextCreate.");
        return false;
    }
    bool ok = false;
    {
        // The inner block makes sure the source string is released before the context.
        const EngineString source(script);
        JSValueRef exception = nullptr;
        std::string text;
        if (!JSCheckScriptSyntax(context, source.get(), nullptr, 1, &exception)) {
            result = "JSSyntaxError";
            OOBEUtils::Report(logger, 50, kTag, "JS Error: Incorrect Syntax.");
            if (exception) {
                ValueToText(context, exception, text);
                result += "|" + text;
                OOBEUtils::Report(logger, 50, kTag, "JS Error: Incorrect Syntax Exception: %s ", text.c_str());
            }
        } else if (JSEvaluateScript(context, source.get(), nullptr, nullptr, 1, &exception), exception) {
            // The script's completion value is ignored; exception, still null after a passed
            // syntax check, alone tells whether the global code threw.
            ValueToText(context, exception, text);
            result = "JSEvaluateError|" + text;
            OOBEUtils::Report(logger, 50, kTag, "JS Error: Exception: %s while evaluating the script: %s",
                              text.c_str(), functionName.c_str());
        } else {
            JSValueRef returned = nullptr;
            if (!CallWrappedFunction(context, functionName, arguments, returned, exception, logger)) {
                result = "JSFunctionCallError|";
                OOBEUtils::Report(logger, 50, kTag,
                                  "JS Error: Failed in function execution. Either the return value is non-string "
                                  "or function threw an exception.");
                if (exception) {
                    ValueToText(context, exception, text);
                    result += text;
                    OOBEUtils::Report(logger, 50, kTag, "JS Error: Exception: %s while executing function: %s",
                                      text.c_str(), functionName.c_str());
                }
            } else {
                OOBEUtils::Report(logger, 20, kTag, "Executed JS Function successfully.");
                // The function may return an empty string, so success shows in the return value
                // and not in whether result has text.
                ValueToText(context, returned, result);
                ok = true;
            }
        }
    }
    JSGlobalContextRelease(context);
    return ok;
}

}  // namespace JSUtils
