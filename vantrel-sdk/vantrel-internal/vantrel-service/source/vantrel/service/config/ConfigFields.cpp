/*
 * Flattens a configuration record into a list of key and text pairs. Each fieldsOf overload is a
 * straight run of calls on a small Writer, which turns values into text and appends them, so the
 * order of the calls is the order of the output. The keys are spelled out by hand and nothing ties
 * them to the names the parsers accept, so a new or renamed field has to be changed in both
 * places.
 */
#include "vantrel/service/config/ConfigFields.h"

#include <algorithm>
#include <map>

#include <boost/regex.hpp>

namespace vantrel::service::config {

namespace {

// Holds only a reference to the list, which must outlive it; both users declare the list first.
// The other methods all end in text(), the single place that appends.
class Writer {
public:
    explicit Writer(Fields& fields) : fields_(fields) {}
    void text(const std::string& key, const std::string& value) { fields_.emplace_back(key, value); }
    void number(const std::string& key, uint64_t value) { text(key, std::to_string(value)); }
    void flag(const std::string& key, bool value) { text(key, value ? "true" : "false"); }
    template <class T>
    void list(const std::string& key, const std::vector<T>& values) {
        // An empty list leaves no entry at all, not even its key. The values 500 and 1000 under
        // "k" give "k.0" = "500" and "k.1" = "1000".
        for (size_t i = 0; i < values.size(); ++i) {
            // The choice has to be made at compile time: the discarded branch would not compile,
            // since number() takes no string and text() takes no integer.
            if constexpr (std::is_same_v<T, std::string>) text(key + "." + std::to_string(i), values[i]);
            else number(key + "." + std::to_string(i), values[i]);
        }
    }
    void services(const std::string& key, const session::ServiceMap& map) {
        // Walking a fixed pair of environments keeps prod before stage, however the map orders its
        // keys. An environment without an entry is skipped with no placeholder, and one outside
        // this pair would not be listed until it is added here.
        for (Environment e : {Environment::prod, Environment::stage}) {
            const auto found = map.find(e);
            if (found == map.end()) continue;
            text(key + "." + toString(e) + ".urn", found->second.urn);
            number(key + "." + toString(e) + ".ttl", found->second.ttl);
        }
    }

private:
    Fields& fields_;
};

// Any value other than host reads "component".
std::string sourceTypeText(SourceType t) { return t == SourceType::host ? "host" : "component"; }

std::string consentText(Consent c) {
    switch (c) {
        case Consent::True: return "true";
        case Consent::False: return "false";
        // Whatever is neither True nor False reads "default", the word the consent setting itself
        // uses.
        default: return "default";
    }
}

}  // namespace

Fields fieldsOf(const ingest::Config& c) {
    Fields fields;
    Writer w(fields);
    w.text("setup.ingest.project", c.project);
    w.text("setup.ingest.apiKey", c.apiKey);
    w.text("setup.ingest.environment", toString(c.environment));
    w.text("setup.ingest.sourceType", sourceTypeText(c.sourceType));
    w.text("setup.ingest.sourceCategory", toString(c.sourceCategory));
    w.text("setup.ingest.consent", consentText(c.consent));
    w.flag("reserved.validation.flag", c.validation.flag);
    // Copying into std::map sorts the rules by name, so two records with the same rules list them
    // alike whatever order they were read in.
    const std::map<std::string, ingest::ValidationRule> rules(c.validation.rules.begin(), c.validation.rules.end());
    for (const auto& [name, rule] : rules) {
        // Rule names contain dots themselves: "event.type" gives
        // "reserved.validation.rules.event.type.required". Splitting a key at its dots therefore
        // does not give back the nesting of the document.
        const std::string key = "reserved.validation.rules." + name;
        w.flag(key + ".required", rule.required);
        // A rule with no compiled pattern shows an empty text; the test keeps a null pointer from
        // being dereferenced.
        w.text(key + ".pattern", rule.pattern ? rule.pattern->str() : "");
        w.text(key + ".default", rule.defaultValue);
    }
    w.flag("reserved.security.encryptionEnabled", c.encryptionEnabled);
    // The passphrase itself is not shown.
    w.text("reserved.security.encryptionPassphrase", "<" + std::to_string(c.encryptionPassphrase.size()) + " bytes>");
    w.flag("reserved.event.submitParams.batch", c.submitParams.batch);
    w.flag("reserved.event.submitParams.auth", c.submitParams.auth);
    w.text("reserved.event.submitParams.validate", toString(c.submitParams.validate));
    w.list("reserved.event.standardKeyPrefixes", c.standardKeyPrefixes);
    w.number("reserved.event.batchSize", c.batchSize);
    w.number("reserved.event.batchInterval", c.batchInterval);
    w.number("reserved.event.pauseInterval", c.pauseInterval);
    w.flag("reserved.event.orphanInstanceEnabled", c.orphanInstanceEnabled);
    w.flag("reserved.event.flushOnStopEnabled", c.flushOnStopEnabled);
    w.flag("reserved.event.metaEventEnabled", c.metaEventEnabled);
    w.number("reserved.filerotation.eventFileRotationSize", c.eventFileRotationSize);
    w.number("reserved.filerotation.invalidEventFileRotationSize", c.invalidEventFileRotationSize);
    w.number("reserved.filerotation.eventFileRetentionPeriod", c.eventFileRetentionPeriod);
    w.number("reserved.filerotation.invalidEventFileRetentionPeriod", c.invalidEventFileRetentionPeriod);
    w.number("reserved.filerotation.eventFolderSize", c.eventFolderSize);
    w.number("reserved.filerotation.invalidEventFolderSize", c.invalidEventFolderSize);
    w.flag("reserved.heartbeat.enabled", c.heartbeat.enabled);
    w.text("reserved.heartbeat.urn", c.heartbeat.urn);
    w.number("reserved.heartbeat.interval", c.heartbeat.interval);
    w.number("reserved.profiler.cpuSampleInterval", c.profiler.cpuSampleInterval);
    w.number("reserved.profiler.cpuSampleCount", c.profiler.cpuSampleCount);
    w.number("reserved.profiler.memorySampleInterval", c.profiler.memorySampleInterval);
    w.number("reserved.profiler.memorySampleCount", c.profiler.memorySampleCount);
    w.text("reserved.config.urn", c.configService.urn);
    w.number("reserved.config.ttl", c.configService.ttl);
    return fields;
}

Fields fieldsOf(const session::Config& c) {
    Fields fields;
    Writer w(fields);
    w.number("reserved.network.pollInterval", c.pollInterval);
    w.text("reserved.log.prefix", c.prefix);
    w.text("reserved.log.level", toString(c.level));
    w.list("reserved.error.retryInterval", c.retryInterval);
    w.number("reserved.filerotation.logFileRotationSize", c.logFileRotationSize);
    w.number("reserved.filerotation.logFileRetentionPeriod", c.logFileRetentionPeriod);
    w.number("reserved.filerotation.logFolderSize", c.logFolderSize);
    w.services("reserved.permission.endpoint", c.permissionEndpoint);
    w.services("reserved.identity.endpoint", c.identityEndpoint);
    w.list("reserved.identity.accountTypeAllowList", c.accountTypeAllowList);
    // Sorted by name for the same reason as the validation rules. The vectors hold shared
    // pointers, so the copy does not compile any pattern again.
    const std::map<std::string, std::vector<std::shared_ptr<const boost::regex>>> domains(
        c.accountTypeDomainAllowList.begin(), c.accountTypeDomainAllowList.end());
    for (const auto& [name, patterns] : domains) {
        std::vector<std::string> texts;
        // The Writer's list() knows only strings and integers, so patterns become text first. A
        // null pattern still takes its place as an empty text, which keeps the indices of those
        // after it unchanged.
        for (const auto& p : patterns) texts.push_back(p ? p->str() : "");
        w.list("reserved.identity.accountTypeDomainAllowList." + name, texts);
    }
    w.services("reserved.feedback.legacy.policy", c.feedbackPolicy);
    w.services("reserved.feedback.legacy.localization", c.feedbackLocalization);
    // The ingest record uses these same two keys, so joining both lists into one map would let one
    // record's values hide the other's.
    w.text("reserved.config.urn", c.urn);
    w.number("reserved.config.ttl", c.ttl);
    return fields;
}

}  // namespace vantrel::service::config
