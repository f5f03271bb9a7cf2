/*
 * Reads a JSON text as a stream of events and routes each one to the parser of the container that
 * holds it. parseStream runs RapidJSON's reader over JsonHandlerStack, which keeps the open
 * containers' parsers on a stack and the latest member name in key_. Opening a container asks the
 * current parser for a child and pushes it; closing one calls onEnd and pops it. Syntax errors and
 * standard exceptions both come back as codes of the json_error category.
 */
#include "vantrel/core/json/JsonParser.h"

#include <deque>
#include <new>
#include <stdexcept>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "vantrel/core/json/CppAllocator.h"
#include "vantrel/core/types/Log.h"

namespace vantrel {
namespace {

// Follows directly after RapidJSON's last code, 17, and is the index of the last entry of
// kMessages.
constexpr int kExceptionThrown = 18;

// Receives the tokenizer's events and dispatches them to the parser stack.
class JsonHandlerStack {
public:
    explicit JsonHandlerStack(std::shared_ptr<JsonParser> root) : root_(std::move(root)) {}

    bool Null() {
        current().onNull(key_);
        // Each value uses up the pending name. Array elements therefore arrive with an empty key,
        // and end finds no name left over.
        key_.clear();
        return true;
    }
    bool Bool(bool value) {
        current().onBool(key_, value);
        key_.clear();
        return true;
    }
    bool Int(int value) { return Int64(value); }
    bool Uint(unsigned value) { return Uint64(value); }
    bool Int64(int64_t value) {
        // Splits by sign, not by the reader's type, so that a parser gets non-negative integers
        // through onUint alone.
        if (value < 0)
            current().onInt(key_, value);
        else
            current().onUint(key_, static_cast<uint64_t>(value));
        key_.clear();
        return true;
    }
    bool Uint64(uint64_t value) {
        current().onUint(key_, value);
        key_.clear();
        return true;
    }
    bool Double(double value) {
        current().onDouble(key_, value);
        key_.clear();
        return true;
    }
    // RapidJSON calls this only when told to keep numbers as strings, a flag parseStream does not
    // set.
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return true; }
    bool String(const char* text, rapidjson::SizeType length, bool) {
        current().onString(key_, std::string(text, length));
        key_.clear();
        return true;
    }
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        key_.assign(text, length);
        return true;
    }
    bool StartObject() {
        // The outermost object has no parent to ask, so it goes to the root parser. Later objects
        // are requested from the current parser, while key_ still holds their name.
        if (!rootPushed_) {
            rootPushed_ = true;
            stack_.push_back(root_);
        } else {
            push(current().onObject(key_));
        }
        key_.clear();
        return true;
    }
    bool StartArray() {
        // There is no root case here: for a text such as [1] the stack is still empty, current
        // throws and parseStream answers 18.
        push(current().onArray(key_));
        key_.clear();
        return true;
    }
    bool EndObject(rapidjson::SizeType) { return end(); }
    bool EndArray(rapidjson::SizeType) { return end(); }

private:
    JsonParser& current() {
        // A null root parser ends up here too, at the first event inside the outermost object.
        if (stack_.empty() || !stack_.back())
            throw std::runtime_error("JSON Parse Error: No Current Handler for item: " + key_);
        return *stack_.back();
    }
    void push(std::shared_ptr<JsonParser> parser) {
        // A parser that hands out no child has its nested value read and dropped.
        stack_.push_back(parser ? std::move(parser) : std::make_shared<JsonDefaultParser>());
    }
    bool end() {
        if (!key_.empty()) throw std::runtime_error("End Object with a spare name: " + key_);
        // Must run before the pop, since current is the top of the stack.
        current().onEnd();
        stack_.pop_back();
        return true;
    }

    std::shared_ptr<JsonParser> root_;
    bool rootPushed_ = false;
    std::deque<std::shared_ptr<JsonParser>> stack_;
    std::string key_;
};

// The read position, or -1 once the stream has reached its end.
int64_t positionOf(rapidjson::StringStream& stream) {
    return stream.Peek() == '\0' ? -1 : static_cast<int64_t>(stream.Tell());
}

void logParseError(int64_t position, const std::string& reason) {
    VANTREL_LOG_FN(debug, "json", "logParseError",
                   "JsonParser Failed to parse at: " << position << " Reason: " << reason);
}

// Indexed by RapidJSON's parse error code, so the order must match that enum. The log uses
// RapidJSON's own wording, which can differ from these texts.
const char* const kMessages[] = {
    "Success",
    "The document is empty.",
    "The document root must not follow by other values.",
    "Invalid value.",
    "Missing a name for object member.",
    "Missing a colon after a name of object member.",
    "Missing a comma or '}' after an object member.",
    "Missing a comma or ']' after an array element.",
    "Incorrect hex digit after \\u escape in string.",
    "The surrogate pair in string is invalid.",
    "Invalid escape character in string.",
    "Missing a closing quotation mark in string.",
    "Invalid encoding in string.",
    "Number too big to be stored in double.",
    "Miss fraction part in number.",
    "Miss exponent in number.",
    "Parsing was terminated.",
    "Unspecific syntax error.",
    "ExceptionThrown",
};

}  // namespace

std::shared_ptr<JsonParser> JsonDefaultParser::onObject(const std::string&) {
    return std::make_shared<JsonDefaultParser>(false);
}

std::shared_ptr<JsonParser> JsonDefaultParser::onArray(const std::string&) {
    return std::make_shared<JsonDefaultParser>(true);
}

std::error_code JsonParser::parseStream(const std::string& text, const std::shared_ptr<JsonParser>& root) {
    // Reads up to the first NUL byte; anything behind it in text is not seen.
    rapidjson::StringStream stream(text.c_str());
    // Parser callbacks run inside this block. Exceptions not derived from std::exception pass
    // through to the caller.
    try {
        JsonHandlerStack handler(root);
        rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, CppAllocator> reader;
        // Iterative: deep nesting cannot exhaust the thread's stack.
        const rapidjson::ParseResult result = reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler);
        if (!result) {
            const int code = result.Code();
            logParseError(positionOf(stream), rapidjson::GetParseError_En(result.Code()));
            return {code, jsonCategory()};
        }
    } catch (const std::bad_alloc&) {
        // Caught ahead of std::exception, its base class, and not logged: building a log message
        // could need memory again.
        return {kExceptionThrown, jsonCategory()};
    } catch (const std::exception& e) {
        logParseError(positionOf(stream), e.what());
        return {kExceptionThrown, jsonCategory()};
    }
    return {0, jsonCategory()};
}

const char* JsonErrorCategoryImpl::name() const noexcept {
    return "json_error";
}

std::string JsonErrorCategoryImpl::message(int value) const {
    if (value >= 0 && value < static_cast<int>(std::size(kMessages))) return kMessages[value];
    return "Unrecognized JSON error code " + std::to_string(value);
}

const std::error_category& jsonCategory() {
    // Never deleted, so error codes used during static destruction still have their category.
    // There must be one instance, as categories are compared by address.
    static const JsonErrorCategoryImpl* const category = new JsonErrorCategoryImpl();
    return *category;
}

}  // namespace vantrel
