/*
 * Builds a JSON document in memory and writes it to a caller's string. Starting a container pushes
 * a detached frame, and writes and appends go to the innermost frame or, with none open, to the
 * root object. Ending a container pops its frame and attaches it to the one below, so a parent
 * sees a child only once it is closed. JsonStringWriter loads the string's present object first
 * and replaces the string when finish is called.
 */
#include "vantrel/core/json/JsonWriter.h"

#include <cmath>
#include <cstring>

#include <rapidjson/prettywriter.h>
#include <rapidjson/writer.h>

#include "vantrel/core/json/FiniteNumbers.h"
#include "vantrel/core/json/Nesting.h"

namespace vantrel {
namespace {

constexpr size_t kParseStackBytes = 1024;
constexpr size_t kOutputBytes = 256;

json::Value stringValue(const std::string& text, json::Allocator& allocator) {
    // Cut at the first NUL byte.
    return json::Value(text.c_str(), static_cast<rapidjson::SizeType>(std::strlen(text.c_str())), allocator);
}

// Non-finite numbers have no JSON form: they are written as null.
json::Value doubleValue(double value) {
    // A default-constructed value is null and stays so for infinity and NaN.
    json::Value out;
    if (std::isfinite(value)) out.SetDouble(value);
    return out;
}

template <class Writer>
void serialise(const json::Document& document, Writer& writer, int32_t maxDecimalPlaces) {
    // A negative limit leaves the writer's default. Extra digits are cut off, not rounded: a limit
    // of 2 turns 1.999 into 1.99.
    if (maxDecimalPlaces >= 0) writer.SetMaxDecimalPlaces(maxDecimalPlaces);
    json::FiniteNumbers<Writer> finite(writer);
    document.Accept(finite);
}

}  // namespace

JsonWriterBase::JsonWriterBase() : document_(nullptr, kParseStackBytes) {
    document_.SetObject();
}

json::Value& JsonWriterBase::innermost() {
    // The reference is good only until the frames change, so callers fetch it anew for each
    // operation.
    return frames_.empty() ? static_cast<json::Value&>(document_) : frames_.back()->value;
}

void JsonWriterBase::add(const std::string& key, json::Value value) {
    json::Value& target = innermost();
    if (!target.IsObject()) return;
    // AddMember does not look for an equal name: writing the same key twice leaves two members.
    target.AddMember(stringValue(key, document_.GetAllocator()), value, document_.GetAllocator());
}

void JsonWriterBase::push(json::Value value) {
    json::Value& target = innermost();
    if (!target.IsArray()) return;
    target.PushBack(value, document_.GetAllocator());
}

void JsonWriterBase::startObject(const std::string& key) {
    // The frame remembers its key until it is closed. Whether the parent can take it is decided
    // then, not here.
    frames_.push_back(std::make_shared<ObjectWrapper>(ObjectWrapper{json::Value(rapidjson::kObjectType), key}));
}

void JsonWriterBase::startArray(const std::string& key) {
    frames_.push_back(std::make_shared<ObjectWrapper>(ObjectWrapper{json::Value(rapidjson::kArrayType), key}));
}

void JsonWriterBase::end(bool attach) {
    if (frames_.empty()) return;
    // Holds the frame beyond the pop, which must come first so that innermost means the parent.
    // With a open inside the root, closing it adds a to the root.
    std::shared_ptr<ObjectWrapper> frame = frames_.back();
    frames_.pop_back();
    if (!attach) return;
    // An empty key means an array element. It is dropped if the parent is an object, and a keyed
    // container is dropped if the parent is an array.
    if (frame->key.empty())
        push(std::move(frame->value));
    else
        add(frame->key, std::move(frame->value));
}

void JsonWriterBase::endObject(bool attach) {
    // Closes whatever is innermost; the kind of container is not compared, here or in endArray.
    end(attach);
}

void JsonWriterBase::endArray(bool attach) {
    end(attach);
}

void JsonWriterBase::write(const std::string& key, const std::string& value) {
    add(key, stringValue(value, document_.GetAllocator()));
}

void JsonWriterBase::write(const std::string& key, bool value) {
    add(key, json::Value(value));
}

void JsonWriterBase::write(const std::string& key, int64_t value) {
    add(key, json::Value(value));
}

void JsonWriterBase::write(const std::string& key, uint64_t value) {
    add(key, json::Value(value));
}

void JsonWriterBase::write(const std::string& key, double value) {
    add(key, doubleValue(value));
}

void JsonWriterBase::append(const std::string& value) {
    push(stringValue(value, document_.GetAllocator()));
}

void JsonWriterBase::append(bool value) {
    push(json::Value(value));
}

void JsonWriterBase::append(int64_t value) {
    push(json::Value(value));
}

void JsonWriterBase::append(uint64_t value) {
    push(json::Value(value));
}

void JsonWriterBase::append(double value) {
    push(doubleValue(value));
}

std::shared_ptr<JsonStringWriter> JsonStringWriter::create(std::string& output, int32_t maxDecimalPlaces,
                                                           bool pretty) {
    return std::make_shared<JsonStringWriter>(output, maxDecimalPlaces, pretty);
}

// Only a reference to output is kept, so the string must outlive the writer.
JsonStringWriter::JsonStringWriter(std::string& output, int32_t maxDecimalPlaces, bool pretty)
    : output_(output), maxDecimalPlaces_(maxDecimalPlaces), pretty_(pretty) {
    // The base constructor has already made the root an empty object, so returning here starts
    // from {}.
    if (json::nestedTooDeep(output_)) return;
    document_.Parse<rapidjson::kParseIterativeFlag>(output_.data(), output_.size());
    // A failed parse or a root such as [1] is replaced by an empty object. The caller's string
    // keeps its old text until finish.
    if (document_.HasParseError() || !document_.IsObject()) document_.SetObject();
}

void JsonStringWriter::finish() {
    json::StringBuffer buffer(nullptr, kOutputBytes);
    if (pretty_) {
        // PrettyWriter and Writer share no virtual interface, hence the two branches and the
        // serialise template.
        rapidjson::PrettyWriter<json::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, CppAllocator> writer(buffer);
        writer.SetIndent(' ', 4);
        serialise(document_, writer, maxDecimalPlaces_);
    } else {
        rapidjson::Writer<json::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, CppAllocator> writer(buffer);
        serialise(document_, writer, maxDecimalPlaces_);
    }
    // The document is not consumed, so more writes and another finish replace the string with the
    // fuller text.
    output_.assign(buffer.GetString(), buffer.GetSize());
}

}  // namespace vantrel
