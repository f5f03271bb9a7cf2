/*
 * Fills the session record from JSON by building a tree of small parsers whose callbacks write
 * straight into the fields of a Config. overwriteWith hangs that tree under the "reserved" member
 * and hands it to detail::overwrite together with the document. Members map to setters or to
 * factories that make the parser of a nested object or array. Lists are emptied in their factory,
 * just before the new elements arrive, while endpoint maps are left as they are and updated entry
 * by entry. The defaults take the same path: defaultConfig parses the embedded document once and
 * hands out copies.
 */
#include "vantrel/service/config/SessionConfig.h"

#include <utility>

#include <boost/regex.hpp>

#include "vantrel/service/config/ConfigParsing.h"

namespace vantrel::service::config::session {

namespace {

using detail::MemberParser;
using detail::serviceFields;
using detail::set;
using detail::setText;

// A raw literal, so the backslashes reach the JSON parser as written: the domain pattern's double
// backslash is a JSON escape that decodes to one, giving the regex an escaped dot. Times are in
// milliseconds: 86400000 is one day and the log retention of 7776000000 is 90 days, which no
// longer fits 32 bits and needs the uint64_t field. ConfigFieldsTest repeats many of these values,
// so a change here has to be made there too.
const char kBuiltInDocument[] = R"({
    "reserved": {
        "network": {
            "pollInterval": 30000
        },
        "log": {
            "prefix": "vantrel",
            "level": "info"
        },
        "error": {
            "retryInterval": [30000, 60000, 300000, 900000]
        },
        "filerotation": {
            "logFileRotationSize": 104857600,
            "logFileRetentionPeriod": 7776000000,
            "logFolderSize": 1073741824
        },
        "permission": {
            "endpoint": {
                "stage": {
                    "urn": "vorn-stage.orvex.com",
                    "ttl": 86400000
                },
                "prod": {
                    "urn": "vorn.orvex.com",
                    "ttl": 86400000
                }
            }
        },
        "identity": {
            "endpoint": {
                "stage": {
                    "urn": "tav-stage.orvex.com",
                    "ttl": 86400000
                },
                "prod": {
                    "urn": "tav.orvex.com",
                    "ttl": 86400000
                }
            },
            "accountTypeAllowList": ["type1", "type2", "type2e", "type3"],
            "accountTypeDomainAllowList": {
                "type3": ["^orvex\\.com$"]
            }
        },
        "feedback": {
            "legacy": {
                "policy": {
                    "stage": {
                        "urn": "content.orvex.com",
                        "ttl": 86400000
                    },
                    "prod": {
                        "urn": "content.orvex.com",
                        "ttl": 86400000
                    }
                },
                "localization": {
                    "stage": {
                        "urn": "content.orvex.com",
                        "ttl": 86400000
                    },
                    "prod": {
                        "urn": "content.orvex.com",
                        "ttl": 86400000
                    }
                }
            }
        },
        "config": {
            "urn": "",
            "ttl": 86400000
        }
    }
}
)";

// Changes ASCII letters only and does not depend on the locale, so "Type2E" becomes "type2e" while
// bytes outside A to Z pass through. The parameter is a copy; the caller's text stays as it was.
std::string lowerCased(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Appends in document order and leaves emptying the list to the factory that creates it. Elements
// that are not unsigned integers do not reach onUint and so leave no gap: [30000, "x", 60000]
// yields two entries.
class RetryIntervalParser : public JsonDefaultParser {
public:
    explicit RetryIntervalParser(std::vector<uint64_t>& list) : JsonDefaultParser(true), list_(list) {}
    void onUint(const std::string&, uint64_t value) override { list_.push_back(value); }

private:
    std::vector<uint64_t>& list_;
};

// Appends each string element to a list owned by the record; the reference must stay valid until
// the array has been read. With lowerCase set the stored text is folded, so a lookup has to fold
// its own text the same way.
class StringListParser : public JsonDefaultParser {
public:
    StringListParser(std::vector<std::string>& list, bool lowerCase)
        : JsonDefaultParser(true), list_(list), lowerCase_(lowerCase) {}
    void onString(const std::string&, const std::string& value) override {
        list_.push_back(lowerCase_ ? lowerCased(value) : value);
    }

private:
    std::vector<std::string>& list_;
    bool lowerCase_;
};

// Compiles each string as it is read. A bad pattern makes the boost::regex constructor throw
// before push_back, so patterns already in the list stay and the bad one adds no entry.
class RegexListParser : public JsonDefaultParser {
public:
    explicit RegexListParser(std::vector<std::shared_ptr<const boost::regex>>& list)
        : JsonDefaultParser(true), list_(list) {}
    void onString(const std::string&, const std::string& value) override {
        list_.push_back(std::make_shared<const boost::regex>(value, boost::regex::perl));
    }

private:
    std::vector<std::shared_ptr<const boost::regex>>& list_;
};

// Takes an object whose member names are account types and whose values are arrays of patterns.
class DomainAllowListParser : public JsonDefaultParser {
public:
    explicit DomainAllowListParser(Config& c) : c_(c) {}
    std::shared_ptr<JsonParser> onArray(const std::string& key) override {
        // The key is folded like the entries of accountTypeAllowList, so both can be searched with
        // the same text. "Type3" and "type3" share one entry, and the clear below makes the later
        // array replace the earlier one instead of adding to it. An empty array still leaves an
        // entry, with no patterns. The reference handed to the parser survives a rehash, because
        // unordered_map does not move its elements.
        auto& patterns = c_.accountTypeDomainAllowList[lowerCased(key)];
        patterns.clear();
        return std::make_shared<RegexListParser>(patterns);
    }

private:
    Config& c_;
};


// Reads an object keyed by environment name, each value holding the urn and ttl of one service.
class ServiceMapParser : public JsonDefaultParser {
public:
    explicit ServiceMapParser(ServiceMap& map) : map_(map) {}
    std::shared_ptr<JsonParser> onObject(const std::string& key) override {
        // operator[] reuses an existing entry or creates an empty one, which is what makes maps
        // merge: {"prod":{"ttl":5}} changes the ttl of prod and keeps its urn, and stage is not
        // touched.
        Service& service = map_[environmentFromString(key)];
        // serviceFields returns a factory, as line-up for MemberParser; here the parser itself is
        // wanted, hence the immediate call.
        return serviceFields(service.urn, service.ttl)();
    }

private:
    ServiceMap& map_;
};

// Wraps the map in the factory form that MemberParser::onObject takes. The map is captured by
// reference and is not cleared, unlike the lists.
MemberParser::Child serviceMap(ServiceMap& map) {
    return [&map] { return std::make_shared<ServiceMapParser>(map); };
}

// Registers what to do for each known group; the inner lambdas run when their member is met, not
// here. They hold references to the record, so it must stay in place until parsing has ended.
std::shared_ptr<JsonParser> reservedParser(Config& c) {
    auto p = std::make_shared<MemberParser>();
    p->onObject("network", [&c] {
        auto n = std::make_shared<MemberParser>();
        n->onUint("pollInterval", set(c.pollInterval));
        return n;
    });
    p->onObject("log", [&c] {
        auto l = std::make_shared<MemberParser>();
        l->onString("prefix", setText(c.prefix));
        l->onString("level", [&c](const std::string& t) { c.level = logLevelFromString(t); });
        return l;
    });
    p->onObject("error", [&c] {
        auto e = std::make_shared<MemberParser>();
        e->onArray("retryInterval", [&c] {
            // Clearing inside the factory ties it to the array being present: a document without
            // "retryInterval" keeps the old list, while an empty array empties it.
            c.retryInterval.clear();
            return std::make_shared<RetryIntervalParser>(c.retryInterval);
        });
        return e;
    });
    p->onObject("filerotation", [&c] {
        auto f = std::make_shared<MemberParser>();
        f->onUint("logFileRotationSize", set(c.logFileRotationSize));
        f->onUint("logFileRetentionPeriod", set(c.logFileRetentionPeriod));
        f->onUint("logFolderSize", set(c.logFolderSize));
        return f;
    });
    p->onObject("permission", [&c] {
        auto m = std::make_shared<MemberParser>();
        m->onObject("endpoint", serviceMap(c.permissionEndpoint));
        return m;
    });
    p->onObject("identity", [&c] {
        auto i = std::make_shared<MemberParser>();
        i->onObject("endpoint", serviceMap(c.identityEndpoint));
        // Emptied once for the whole object, so account types the new document does not name
        // disappear as well.
        i->onObject("accountTypeDomainAllowList", [&c] {
            c.accountTypeDomainAllowList.clear();
            return std::make_shared<DomainAllowListParser>(c);
        });
        i->onArray("accountTypeAllowList", [&c] {
            c.accountTypeAllowList.clear();
            // true asks for lower case, the form the header promises for this list.
            return std::make_shared<StringListParser>(c.accountTypeAllowList, true);
        });
        return i;
    });
    p->onObject("feedback", [&c] {
        auto f = std::make_shared<MemberParser>();
        f->onObject("legacy", [&c] {
            auto l = std::make_shared<MemberParser>();
            l->onObject("policy", serviceMap(c.feedbackPolicy));
            l->onObject("localization", serviceMap(c.feedbackLocalization));
            return l;
        });
        return f;
    });
    // Unlike the endpoint groups this is a single service without an environment level, stored
    // directly in the record's own urn and ttl.
    p->onObject("config", serviceFields(c.urn, c.ttl));
    return p;
}

}  // namespace

Config::Config(const std::string& document) { overwriteWith(document); }

// Can be called repeatedly to layer documents, later ones winning field by field. Top-level
// members other than "reserved" have no handler here and are ignored.
void Config::overwriteWith(const std::string& document) {
    auto root = std::make_shared<MemberParser>();
    root->onObject("reserved", [this] { return reservedParser(*this); });
    detail::overwrite(document, root, "session.config");
}

std::string endpointUrl(const std::string& urn) {
    return urn.find("://") != std::string::npos ? urn : "https://" + urn;
}

// The local static is built on the first call, so it is also usable while other statics are being
// initialised, and the returned reference stays valid from call to call.
const std::string& builtInDocument() {
    static const std::string document(kBuiltInDocument);
    return document;
}

// Returned by value so a caller can apply its own document without changing the shared defaults.
// The copies do share the compiled domain patterns, which are const behind shared_ptr.
Config defaultConfig() {
    static const Config parsed(builtInDocument());
    return parsed;
}

}  // namespace vantrel::service::config::session
