#pragma once
// Shared parts of the window tests: a shown window with a GtkFixed for the views, waits that turn
// the main loop, a recorder for the view callbacks and the log, and a PNG of the window.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ui/windowed/HtmlViewInitData.h"

namespace guitest {

// Why windows cannot be shown here; empty when they can.
const std::string& GuiUnavailable();

// Turns the main loop until done() holds; false after a generous limit (a hang, not a timing).
bool Wait(const std::function<bool()>& done);

// Turns the main loop until every web view shown in window has drawn what its page holds now (two
// animation frames of each page) and the window has painted twice since; false after the limit.
bool WaitDrawn(GtkWidget* window);

struct Event {
    std::string kind;  // "message", "complete", "error", "warning"
    std::string a, b;  // message and data; URL; main URL and failing URL
    int32_t type = 0;
    int32_t code = 0;
};

class Recorder {
public:
    // Points the record's callbacks at this recorder.
    void Attach(HtmlViewInitData& data);
    std::vector<Event> Events() const;
    std::vector<Event> Of(const std::string& kind) const;
    bool Has(const std::string& kind, const std::string& a) const;
    void Clear();

private:
    void Add(Event event);
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

// Log lines of the web views: level and text.
struct LogLine {
    int level;
    std::string className;
    std::string text;
};
std::vector<LogLine> LogLines();
void ClearLog();
bool LogHas(int level, const std::string& part);

class GuiTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Saves a PNG of the window as <artifacts>/<test name><suffix>.png.
    void SavePng(const std::string& suffix = "");
    std::string ArtifactPath(const std::string& suffix) const;

    GtkWidget* window_ = nullptr;
    GtkWidget* fixed_ = nullptr;
};

}  // namespace guitest
