/*
 * Turns a validation document into a filled validator, or into a null pointer as soon as one step
 * fails. The path and string entry points follow the same sequence: load the XML, read its
 * algorithm text, let createFromType choose the class, then have the new validator initialize
 * itself from the same path or text. The parse done here serves only to learn the algorithm; the
 * segment values are read by the validator itself.
 */
#include "download/validation/ValidatorFactory.h"

#include <cstdarg>
#include <cstdio>

#include "download/validation/MD5Validator.h"
#include "download/validation/SHA256Validator.h"
#include "foundation/FoundationLog.h"
#include "foundation/XmlDocument.h"

namespace orvex {
namespace {

constexpr int32_t kLevelInfo = 30;
constexpr int32_t kLevelWarn = 40;
constexpr const char* kAlgorithmPath = "//validationInfo/algorithm";

// The text of the first element the query selects.
bool AlgorithmName(const XmlDocument& doc, std::string& out) {
    XmlDocument::Node node = doc.SelectNodeImpl(kAlgorithmPath);
    if (!node) return false;
    out = node.text().get();
    return true;
}

}  // namespace

std::unique_ptr<ValidatorBase> ValidatorFactory::createFromType(const std::string& algorithm) {
    OOBEUtils::Report(logger_, kLevelInfo, "ValidatorFactory", "createFromType Validator type is %s",
                      algorithm.c_str());
    std::unique_ptr<ValidatorBase> validator;
    if (algorithm == "TYPE2") {
        validator = std::make_unique<SHA256Validator>();
    } else if (algorithm == "TYPE1") {
        validator = std::make_unique<MD5Validator>();
    } else {
        OOBEUtils::Report(logger_, kLevelWarn, "ValidatorFactory", "Validator type (%s) is not defined",
                          algorithm.c_str());
        return nullptr;
    }
    // Set before either caller initializes the validator, so the reasons for refusing a document
    // reach the factory's logger too.
    validator->setLogger(logger_);
    return validator;
}

std::unique_ptr<ValidatorBase> ValidatorFactory::createFromPath(const std::string& path) {
    XmlDocument doc;
    doc.Create();
    std::string algorithm;
    // A document that cannot be loaded or has no algorithm element is given up without a message
    // from the factory; an unknown algorithm name is reported by createFromType.
    if (!doc.LoadFile(path) || !AlgorithmName(doc, algorithm)) return nullptr;
    std::unique_ptr<ValidatorBase> validator = createFromType(algorithm);
    if (!validator) return nullptr;
    if (!validator->initializeFromFile(path)) {
        OOBEUtils::Report(logger_, kLevelWarn, "ValidatorFactory", "Validator could not be initialized");
        return nullptr;
    }
    return validator;
}

std::unique_ptr<ValidatorBase> ValidatorFactory::createFromString(const std::string& document) {
    XmlDocument doc;
    doc.Create();
    std::string algorithm;
    if (!doc.LoadString(document) || !AlgorithmName(doc, algorithm)) return nullptr;
    std::unique_ptr<ValidatorBase> validator = createFromType(algorithm);
    if (!validator) return nullptr;
    if (!validator->initializeFromString(document)) {
        OOBEUtils::Report(logger_, kLevelWarn, "ValidatorFactory", "Validator could not be initialized");
        return nullptr;
    }
    return validator;
}

}  // namespace orvex
