#pragma once
// Runs a script that a web service supplied and calls one of its functions with text arguments.
// Every call gets a fresh JavaScript context with only the language's built-ins, stopped after the
// execution time limit of platform/js; nothing survives a call. Messages use the class tag "JSUtils".
//
// Failure results (the text after "|" is the engine's exception, when there is one):
//   "JSGlobalContextCreateError"                  no context could be created
//   "JSSyntaxError" or "JSSyntaxError|<text>"      the script does not pass the syntax check
//   "JSEvaluateError|<text>"                       running the script's global code threw
//   "JSFunctionCallError|" [+ <text>]              the call gave no string; a function that throws
//                                                  or returns another type adds no text, a wrapper
//                                                  that cannot be built or a stopped script does
#include <string>
#include <vector>

#include "platform/js/JsContext.h"

namespace oobe {
class Logger;
}

namespace JSUtils {

// Calls functionName(arguments...) of the script; the arguments arrive as JavaScript strings,
// unchanged. True when the function returned a string, whose UTF-8 text is the result.
bool ExecuteJSFunction(const std::string& script, const std::string& functionName,
                       const std::vector<std::string>& arguments, std::string& result,
                       oobe::Logger* logger = nullptr);

// Builds the wrapper function that calls functionName with the parameters oqwArg0, oqwArg1, ...
// inside a try block (an exception gives false) and calls it with the arguments. True when the
// returned value is a string; otherwise returned is the empty string and exception may hold what
// building or calling the wrapper threw.
bool CallWrappedFunction(JSContextRef context, const std::string& functionName,
                         const std::vector<std::string>& arguments, JSValueRef& returned,
                         JSValueRef& exception, oobe::Logger* logger = nullptr);

// The engine's string form of any value, as UTF-8 text (empty when it cannot be converted).
void ValueToText(JSContextRef context, JSValueRef value, std::string& text);

}  // namespace JSUtils
