#pragma once
// Test support for the asset and manifest readers: a logger that records what goes through the
// PdmLogger slot while it lives, and builders of asset and manifest documents.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "download/pdm/PackageDownloadManager.h"
#include "foundation/Logger.h"

namespace pdmtest {

struct PdmLine {
    int32_t level;
    std::string function;
    std::string message;
};

class PdmLogCapture : public oobe::Logger {
public:
    PdmLogCapture() : oobe::Logger("PdmAssetTests") {
        auto& slot = orvex::PackageDownloadManager::PdmLogger::instance();
        previous_ = orvex::PackageDownloadManager::PdmLogger::get(slot);
        orvex::PackageDownloadManager::PdmLogger::set(slot, this, "Test");
    }
    ~PdmLogCapture() override {
        orvex::PackageDownloadManager::PdmLogger::set(orvex::PackageDownloadManager::PdmLogger::instance(),
                                                      previous_, "Test");
    }

    void VLog(int32_t level, const char* function, const char*, const char* format, va_list args) override {
        va_list copy;
        va_copy(copy, args);
        const int size = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
        if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.push_back({level, function ? function : "", text});
    }

    std::vector<PdmLine> Lines() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }
    // Lines whose message equals text.
    std::vector<PdmLine> WithText(const std::string& text) const {
        std::vector<PdmLine> found;
        for (const auto& line : Lines())
            if (line.message == text) found.push_back(line);
        return found;
    }
    size_t Count(int32_t level, const std::string& function, const std::string& text) const {
        size_t n = 0;
        for (const auto& line : Lines())
            n += line.level == level && line.function == function && line.message == text;
        return n;
    }
    // Lines at Warn or above.
    std::vector<PdmLine> Problems() const {
        std::vector<PdmLine> found;
        for (const auto& line : Lines())
            if (line.level >= oobe::kLogWarn) found.push_back(line);
        return found;
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.clear();
    }

private:
    oobe::Logger* previous_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<PdmLine> lines_;
};

// "<name>text</name>"
inline std::string Element(const std::string& name, const std::string& text) {
    return "<" + name + ">" + text + "</" + name + ">";
}

inline std::string ExtractActionXml(const std::string& sequence, const std::string& data = "") {
    return "<action>" + Element("name", "extract") + Element("type", "1") + Element("sequence_no", sequence) +
           (data.empty() ? "" : Element("action_data", data)) + "</action>";
}

// An asset document of the given type with the given inner elements.
inline std::string AssetXml(const std::string& type, const std::string& inner) {
    return "<asset>" + Element("asset_type", type) + inner + "</asset>";
}

// The usual elements of a valid asset: an absolute validation URL, an absolute package URL, a
// sequence number and a size.
inline std::string PlainAssetInner(const std::string& size = "1024", const std::string& actions = "") {
    return Element("validation_data", "https://files.test/v.xml") +
           Element("asset_path", "https://files.test/p.zip") + Element("sequence_no", "1") +
           Element("asset_size", size) + (actions.empty() ? "" : Element("actions", actions));
}

inline std::string ManifestXml(const std::string& assets, bool withVersion = true) {
    return "<manifest>" + (withVersion ? Element("version", "2.1") : std::string()) +
           Element("asset_list", assets) + "</manifest>";
}

}  // namespace pdmtest
