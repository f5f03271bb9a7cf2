/*
 * Reads JSON into an ingest Config by way of a tree of parsers that mirrors the nesting of the
 * document. Each leaf handler holds a reference to one field and stores the value as soon as it is
 * met; the parsers of nested objects are created only when their object is reached. A member
 * missing from the document leaves its field untouched, so documents can be layered: start from
 * the built-in one, then call overwriteWith for each further one. The Config must stay in place
 * while a document is being parsed.
 */
#include "vantrel/service/config/IngestConfig.h"

#include <utility>

#include <boost/regex.hpp>

#include "vantrel/service/config/ConfigParsing.h"

namespace vantrel::service::config::ingest {

namespace {

using detail::MemberParser;
using detail::serviceFields;
using detail::set;
using detail::setText;

// The raw string passes backslashes on unchanged, so "\\s" here is a JSON escape and reaches the
// regular expression as \s. Folder sizes such as 10737418240 exceed 32 bits and need 64-bit
// fields. The heartbeat has no "urn" here, so that field keeps the value a new Config gives it.
const char kBuiltInDocument[] = R"({
    "setup": {
        "ingest": {
            "project": "unknown-project-key",
            "apiKey": "unknown-api-key",
            "environment": "stage",
            "sourceType": "component",
            "sourceCategory": "UNKNOWN",
            "consent": "default"
        }
    },
    "reserved": {
        "validation": {
            "flag": true,
            "rules": {
                "event.workflow": {
                    "required": true,
                    "default": "Unknown"
                },
                "event.category": {
                    "required": true,
                    "pattern": "^(DESKTOP|WEB|MOBILE|SERVICE|UNKNOWN)$",
                    "default": "UNKNOWN"
                },
                "event.subcategory": {
                    "required": true,
                    "pattern": "^(?:[A-Z][^\\s]*\\s*)+$",
                    "default": "Unknown"
                },
                "event.type": {
                    "required": true,
                    "pattern": "^[a-z]+$",
                    "default": "unknown"
                },
                "event.subtype": {
                    "required": true,
                    "pattern": "^[a-z0-9-]+$",
                    "default": "unknown"
                }
            }
        },
        "security": {
            "encryptionEnabled": true,
            "encryptionPassphrase": "marlin"
        },
        "event": {
            "submitParams": {
                "batch": true,
                "auth": true,
                "validate": "default"
            },
            "standardKeyPrefixes": [
                "context.",
                "env.",
                "event.",
                "exp.",
                "source.",
                "user.",
                "entity."
            ],
            "batchSize": 50,
            "batchInterval": 30000,
            "pauseInterval": 300000,
            "orphanInstanceEnabled": true,
            "flushOnStopEnabled": false,
            "metaEventEnabled": true
        },
        "filerotation": {
            "eventFileRotationSize": 10485760,
            "eventFileRetentionPeriod": 2592000000,
            "eventFolderSize": 10737418240,
            "invalidEventFileRotationSize": 10485760,
            "invalidEventFileRetentionPeriod": 2592000000,
            "invalidEventFolderSize": 10737418240
        },
        "heartbeat": {
            "enabled": true,
            "interval": 43200000
        },
        "profiler": {
            "cpuSampleInterval": 3600000,
            "cpuSampleCount": 12,
            "memorySampleInterval": 3600000,
            "memorySampleCount": 12
        },
        "config": {
            "urn": "",
            "ttl": 86400000
        }
    }
}
)";

// A new rule opens with every member of "rules"; it is inserted at the end of its object unless
// a rule of that name is there already.
class ValidationRuleParser : public MemberParser {
public:
    // A member missing from the JSON keeps what the rule starts with: not required, a pattern that
    // takes any text, an empty default. The handlers hold references into this object, so it must
    // not be copied or moved once built; it is created in place by make_shared.
    ValidationRuleParser(ValidationRules& rules, std::string name)
        : rules_(rules), name_(std::move(name)), rule_(false, ".*", "") {
        onBool("required", set(rule_.required));
        onString("pattern", [this](const std::string& text) {
            // The pattern is compiled while the document is read, so a malformed expression throws
            // during loading and not when a value is first checked.
            rule_.pattern = std::make_shared<const boost::regex>(text, boost::regex::perl);
        });
        onString("default", setText(rule_.defaultValue));
    }
    // Storing waits for the end of the object, when all members have been read. Because emplace
    // keeps an existing entry, a later document can add a rule but cannot change one: a new
    // "event.type" on top of the built-in rules has no effect.
    void onEnd() override { rules_.emplace(name_, rule_); }

private:
    ValidationRules& rules_;
    const std::string name_;
    ValidationRule rule_;
};

// Here the keys are data: each object's name becomes the name of a rule. That is why this class
// does not use MemberParser, which needs its names registered beforehand.
class ValidationRulesParser : public JsonDefaultParser {
public:
    explicit ValidationRulesParser(ValidationRules& rules) : rules_(rules) {}
    std::shared_ptr<JsonParser> onObject(const std::string& key) override {
        return std::make_shared<ValidationRuleParser>(rules_, key);
    }

private:
    ValidationRules& rules_;
};

std::shared_ptr<JsonParser> ingestParser(Config& c) {
    auto p = std::make_shared<MemberParser>();
    p->onString("project", setText(c.project));
    p->onString("apiKey", setText(c.apiKey));
    // Enumerations arrive as text, so these handlers convert before storing, where setText would
    // only copy. What an unknown word turns into is decided by the conversion function.
    p->onString("environment", [&c](const std::string& t) { c.environment = environmentFromString(t); });
    p->onString("sourceType", [&c](const std::string& t) { c.sourceType = sourceTypeFromString(t); });
    p->onString("sourceCategory", [&c](const std::string& t) { c.sourceCategory = sourceCategoryFromString(t); });
    p->onString("consent", [&c](const std::string& t) { c.consent = consentFromString(t); });
    return p;
}

// The nested lambdas capture the Config by reference and never the local parser, which may be gone
// by the time they run. Handlers are found by name, so the order of registration and the order of
// members in the document need not agree.
std::shared_ptr<JsonParser> reservedParser(Config& c) {
    auto p = std::make_shared<MemberParser>();
    p->onObject("validation", [&c] {
        auto v = std::make_shared<MemberParser>();
        v->onBool("flag", set(c.validation.flag));
        v->onObject("rules", [&c] { return std::make_shared<ValidationRulesParser>(c.validation.rules); });
        return v;
    });
    p->onObject("security", [&c] {
        auto s = std::make_shared<MemberParser>();
        s->onBool("encryptionEnabled", set(c.encryptionEnabled));
        s->onString("encryptionPassphrase", setText(c.encryptionPassphrase));
        return s;
    });
    p->onObject("event", [&c] {
        auto e = std::make_shared<MemberParser>();
        e->onBool("orphanInstanceEnabled", set(c.orphanInstanceEnabled));
        e->onBool("flushOnStopEnabled", set(c.flushOnStopEnabled));
        e->onBool("metaEventEnabled", set(c.metaEventEnabled));
        e->onUint("batchSize", set(c.batchSize));
        e->onUint("batchInterval", set(c.batchInterval));
        e->onUint("pauseInterval", set(c.pauseInterval));
        e->onObject("submitParams", [&c] {
            auto s = std::make_shared<MemberParser>();
            s->onBool("batch", set(c.submitParams.batch));
            s->onBool("auth", set(c.submitParams.auth));
            // "validate" is registered twice on purpose: handlers are kept apart by JSON type, so
            // both spellings work. The bool true stores TriBool::True, while the text "default"
            // goes through triBoolFromString.
            s->onBool("validate", [&c](bool b) { c.submitParams.validate = b ? TriBool::True : TriBool::False; });
            s->onString("validate", [&c](const std::string& t) { c.submitParams.validate = triBoolFromString(t); });
            return s;
        });
        e->onArray("standardKeyPrefixes",
                   [&c] { return std::make_shared<ArrayParser<std::string>>(&c.standardKeyPrefixes); });
        return e;
    });
    p->onObject("filerotation", [&c] {
        auto f = std::make_shared<MemberParser>();
        // A size must be a JSON number. Written as text, "1000" is looked up among the string
        // handlers, finds none and leaves the field as it was.
        f->onUint("eventFileRotationSize", set(c.eventFileRotationSize));
        f->onUint("invalidEventFileRotationSize", set(c.invalidEventFileRotationSize));
        f->onUint("eventFileRetentionPeriod", set(c.eventFileRetentionPeriod));
        f->onUint("invalidEventFileRetentionPeriod", set(c.invalidEventFileRetentionPeriod));
        f->onUint("eventFolderSize", set(c.eventFolderSize));
        f->onUint("invalidEventFolderSize", set(c.invalidEventFolderSize));
        return f;
    });
    p->onObject("heartbeat", [&c] {
        auto h = std::make_shared<MemberParser>();
        h->onBool("enabled", set(c.heartbeat.enabled));
        h->onUint("interval", set(c.heartbeat.interval));
        h->onString("urn", setText(c.heartbeat.urn));
        return h;
    });
    p->onObject("profiler", [&c] {
        auto f = std::make_shared<MemberParser>();
        f->onUint("cpuSampleInterval", set(c.profiler.cpuSampleInterval));
        f->onUint("cpuSampleCount", set(c.profiler.cpuSampleCount));
        f->onUint("memorySampleInterval", set(c.profiler.memorySampleInterval));
        f->onUint("memorySampleCount", set(c.profiler.memorySampleCount));
        return f;
    });
    // The helper binds both fields by reference and reads the same urn and ttl pair that other
    // service addresses use.
    p->onObject("config", serviceFields(c.configService.urn, c.configService.ttl));
    return p;
}

// Only "setup.ingest" and "reserved" are read. Other members are passed over without an error, so
// one document can also carry settings meant for other readers.
std::shared_ptr<JsonParser> configParser(Config& c) {
    auto p = std::make_shared<MemberParser>();
    p->onObject("setup", [&c] {
        auto s = std::make_shared<MemberParser>();
        s->onObject("ingest", [&c] { return ingestParser(c); });
        return s;
    });
    p->onObject("reserved", [&c] { return reservedParser(c); });
    return p;
}

}  // namespace

// Inside the initialisers the plain names mean the parameters, not the members, so pattern.empty()
// tests the text passed in. An empty pattern becomes ".*", which places no demand on the value.
ValidationRule::ValidationRule(bool required, const std::string& pattern, std::string defaultValue)
    : required(required),
      pattern(std::make_shared<const boost::regex>(pattern.empty() ? std::string(".*") : pattern, boost::regex::perl)),
      defaultValue(std::move(defaultValue)) {}

// Applies the document to a record with its initial values, not to the built-in settings. To get
// those as a base, take defaultConfig() and call overwriteWith on it.
Config::Config(const std::string& document) { overwriteWith(document); }

void Config::overwriteWith(const std::string& document) {
    // The parser tree refers to this record and is released by the end of the statement, so moving
    // the Config afterwards leaves no handler pointing at the old place.
    detail::overwrite(document, configParser(*this), "config");
}

const std::string& builtInDocument() {
    // Built on the first call, which C++ makes safe between threads, and kept until the program
    // ends, so the returned reference stays usable.
    static const std::string document(kBuiltInDocument);
    return document;
}

Config defaultConfig() {
    // The built-in document is parsed once. Callers get a copy, so overwriting theirs does not
    // change the defaults handed to the next caller.
    static const Config parsed(builtInDocument());
    return parsed;
}

}  // namespace vantrel::service::config::ingest
