#pragma once
// Creates the validator that a validation-information document asks for ("TYPE1" MD5, "TYPE2"
// SHA-256). Messages: level 40 (30 for the type line), class tag "ValidatorFactory".
#include <memory>
#include <string>

#include "download/validation/ValidatorBase.h"

namespace oobe {
class Logger;
}

namespace orvex {

class ValidatorFactory {
public:
    ValidatorFactory() = default;
    // A validator filled from the document file, or none when the file cannot be parsed, names no
    // known algorithm or fails the document checks.
    virtual std::unique_ptr<ValidatorBase> createFromPath(const std::string& path);
    // The same for a document given as text.
    virtual std::unique_ptr<ValidatorBase> createFromString(const std::string& document);
    // An empty validator for the algorithm name, compared exactly; none for any other name.
    virtual std::unique_ptr<ValidatorBase> createFromType(const std::string& algorithm);
    virtual ~ValidatorFactory() = default;

    void setLogger(oobe::Logger* logger) { logger_ = logger; }

private:
    oobe::Logger* logger_ = nullptr;
};

}  // namespace orvex
