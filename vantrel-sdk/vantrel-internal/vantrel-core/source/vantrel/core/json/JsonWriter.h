#pragma once
// Building JSON texts member by member. Keyed writes go into the innermost open object (the root
// is an object); appends and containers with an empty key go into the innermost open array.
// Calls that break this contract are ignored and leave the document intact.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "vantrel/core/json/CppAllocator.h"

namespace vantrel {

class JsonWriter {
public:
    virtual ~JsonWriter() = default;
    virtual void startObject(const std::string& key) = 0;
    virtual void startArray(const std::string& key) = 0;
    // Closes the innermost container; attach false drops it.
    virtual void endObject(bool attach) = 0;
    virtual void endArray(bool attach) = 0;
    virtual void write(const std::string& key, const std::string& value) = 0;
    virtual void write(const std::string& key, bool value) = 0;
    virtual void write(const std::string& key, int64_t value) = 0;
    virtual void write(const std::string& key, uint64_t value) = 0;
    virtual void write(const std::string& key, double value) = 0;
    virtual void append(const std::string& value) = 0;
    virtual void append(bool value) = 0;
    virtual void append(int64_t value) = 0;
    virtual void append(uint64_t value) = 0;
    virtual void append(double value) = 0;
    virtual void finish() = 0;

    // A character string is a string, never a bool.
    void write(const std::string& key, const char* value) { write(key, std::string(value)); }
    void append(const char* value) { append(std::string(value)); }
};

class JsonWriterBase : public JsonWriter {
public:
    JsonWriterBase();
    using JsonWriter::append;
    using JsonWriter::write;

    void startObject(const std::string& key) override;
    void startArray(const std::string& key) override;
    void endObject(bool attach) override;
    void endArray(bool attach) override;
    void write(const std::string& key, const std::string& value) override;
    void write(const std::string& key, bool value) override;
    void write(const std::string& key, int64_t value) override;
    void write(const std::string& key, uint64_t value) override;
    void write(const std::string& key, double value) override;
    void append(const std::string& value) override;
    void append(bool value) override;
    void append(int64_t value) override;
    void append(uint64_t value) override;
    void append(double value) override;

protected:
    struct ObjectWrapper {
        json::Value value;
        std::string key;
    };

    json::Value& innermost();
    void add(const std::string& key, json::Value value);
    void push(json::Value value);
    void end(bool attach);

    json::Document document_;
    std::deque<std::shared_ptr<ObjectWrapper>> frames_;
};

// Serialises into the caller's string on finish(). Writing continues from the members of the
// object the string holds at creation (anything else starts an empty object).
class JsonStringWriter : public JsonWriterBase {
public:
    // maxDecimalPlaces < 0: every digit. pretty: indented by 4 spaces.
    static std::shared_ptr<JsonStringWriter> create(std::string& output, int32_t maxDecimalPlaces, bool pretty);
    JsonStringWriter(std::string& output, int32_t maxDecimalPlaces, bool pretty);
    ~JsonStringWriter() override = default;

    // Containers still open are left out.
    void finish() override;

private:
    std::string& output_;
    int32_t maxDecimalPlaces_;
    bool pretty_;
};

}  // namespace vantrel
