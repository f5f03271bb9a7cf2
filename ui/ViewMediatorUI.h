#pragma once
// The windowed mediator. This build has no windowed interface: `run` reports that and fails.
#include <string>

#include "ui/RecordingViewMediator.h"

class ViewMediatorUI : public RecordingViewMediator {
public:
    ViewMediatorUI(int argc, char** argv) {}

    // Reads "translations/<locale>.json" from the bundle's resources; falls back to "en_US" (and sets
    // locale to it) when the locale has no strings.
    void loadLocalizedStrings(std::string& locale);
    std::string getLocalizedString(const std::string& key) override;
    const std::string& localizedText() const { return localizedText_; }

    int run();
    // Activates the application and brings the main window to the front; no window in this build.
    void bringWindowToFront() {}

private:
    std::string localizedText_;
};
