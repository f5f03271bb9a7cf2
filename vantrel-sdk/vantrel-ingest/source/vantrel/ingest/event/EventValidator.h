#pragma once
// Checks the top-level attributes of an assembled event against the configuration's rules and
// appends the defaults of missing required ones.
#include <string>

#include "vantrel/core/types/Enumerations.h"

namespace vantrel {

class IngestConfigProvider;

class EventValidator {
public:
    explicit EventValidator(IngestConfigProvider& provider) : configProvider_(provider) {}

    // Throws invalid_json for a text that is no JSON object (in every mode) and
    // invalid_event_format for the first failing rule; the text then already holds the defaults
    // appended before it.
    void validate(std::string& event, TriBool mode) const;

private:
    IngestConfigProvider& configProvider_;
};

}  // namespace vantrel
