#pragma once
// Event-driven JSON reading. parseStream hands each value of a document to the parser that stands
// for the object or array holding it; a parser hands out a child parser for each nested object or
// array. The document's top level must be an object, which the root parser receives.
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace vantrel {

class JsonParser {
public:
    virtual ~JsonParser() = default;
    // key: the member name, or empty for an array element.
    virtual void onNull(const std::string& key) = 0;
    virtual void onBool(const std::string& key, bool value) = 0;
    // Every negative integer.
    virtual void onInt(const std::string& key, int64_t value) = 0;
    // Every non-negative integer.
    virtual void onUint(const std::string& key, uint64_t value) = 0;
    // Numbers with a fraction or an exponent, and integers beyond 64 bits.
    virtual void onDouble(const std::string& key, double value) = 0;
    virtual void onString(const std::string& key, const std::string& value) = 0;
    virtual std::shared_ptr<JsonParser> onObject(const std::string& key) = 0;
    virtual std::shared_ptr<JsonParser> onArray(const std::string& key) = 0;
    // The object or array of this parser has ended.
    virtual void onEnd() = 0;
    virtual bool isObject() = 0;

    // {0, json_error} on success; 1 to 17 for syntax errors; 18 when a parser threw a standard
    // exception or memory ran out. Values read before a failure stay delivered.
    static std::error_code parseStream(const std::string& text, const std::shared_ptr<JsonParser>& root);
};

// Reads and drops everything; nested values get new default parsers.
class JsonDefaultParser : public JsonParser {
public:
    explicit JsonDefaultParser(bool isArray = false) : isArray_(isArray) {}

    void onNull(const std::string&) override {}
    void onBool(const std::string&, bool) override {}
    void onInt(const std::string&, int64_t) override {}
    void onUint(const std::string&, uint64_t) override {}
    void onDouble(const std::string&, double) override {}
    void onString(const std::string&, const std::string&) override {}
    std::shared_ptr<JsonParser> onObject(const std::string&) override;
    std::shared_ptr<JsonParser> onArray(const std::string&) override;
    void onEnd() override {}
    bool isObject() override { return !isArray_; }

private:
    bool isArray_;
};

// Keeps the string members of an object; the first of two equal names wins.
class StringMapParser : public JsonDefaultParser {
public:
    explicit StringMapParser(std::unordered_map<std::string, std::string>* map) : map_(map) {}
    void onString(const std::string& key, const std::string& value) override { map_->emplace(key, value); }

private:
    std::unordered_map<std::string, std::string>* map_;
};

// An array of records: each object element is read by a new P bound to a new last element.
template <class T, class P = void>
class ArrayParser : public JsonDefaultParser {
public:
    explicit ArrayParser(std::vector<T>* items) : JsonDefaultParser(true), items_(items) {}
    std::shared_ptr<JsonParser> onObject(const std::string&) override {
        items_->emplace_back();
        return std::make_shared<P>(&items_->back());
    }

private:
    std::vector<T>* items_;
};

// An array of strings, in order; other elements are skipped.
template <>
class ArrayParser<std::string, void> : public JsonDefaultParser {
public:
    explicit ArrayParser(std::vector<std::string>* items) : JsonDefaultParser(true), items_(items) {}
    void onString(const std::string&, const std::string& value) override { items_->push_back(value); }

private:
    std::vector<std::string>* items_;
};

// The "json_error" category.
class JsonErrorCategoryImpl : public std::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
};

const std::error_category& jsonCategory();

}  // namespace vantrel
