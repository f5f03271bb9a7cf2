#pragma once
// A handler between a document and a RapidJSON writer that writes non-finite numbers as null:
// the reader turns numbers such as 1e999 into infinity, which the writer would stop at.
#include <cmath>

#include <rapidjson/rapidjson.h>

namespace vantrel::json {

template <class Writer>
class FiniteNumbers {
public:
    explicit FiniteNumbers(Writer& writer) : writer_(writer) {}

    bool Null() { return writer_.Null(); }
    bool Bool(bool value) { return writer_.Bool(value); }
    bool Int(int value) { return writer_.Int(value); }
    bool Uint(unsigned value) { return writer_.Uint(value); }
    bool Int64(int64_t value) { return writer_.Int64(value); }
    bool Uint64(uint64_t value) { return writer_.Uint64(value); }
    bool Double(double value) { return std::isfinite(value) ? writer_.Double(value) : writer_.Null(); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) {
        return writer_.RawNumber(text, length, copy);
    }
    bool String(const char* text, rapidjson::SizeType length, bool copy) { return writer_.String(text, length, copy); }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) { return writer_.Key(text, length, copy); }
    bool StartObject() { return writer_.StartObject(); }
    bool EndObject(rapidjson::SizeType count) { return writer_.EndObject(count); }
    bool StartArray() { return writer_.StartArray(); }
    bool EndArray(rapidjson::SizeType count) { return writer_.EndArray(count); }

private:
    Writer& writer_;
};

}  // namespace vantrel::json
