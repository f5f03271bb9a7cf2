#pragma once
// PNGs of the pages as shown, for runs that ask for them: the profile's "pageScreens" names a folder
// of this process's user that no one else may write. Each page the main view is sent (a "show..."
// message, and "installed" for the first progress of 100) is counted as the log lists them and
// saved there as "<number, two digits>-<page>.png": a PNG of the screen, taken once every shown
// view has drawn the page and the window has painted it. A page replaced before that has none.
// Without the key nothing is counted or saved.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

class PageScreens {
public:
    // What is on the screen, read on the main thread: the shown windows and their shown web views.
    struct Shown {
        std::vector<GtkWidget*> windows;
        std::vector<GtkWidget*> views;
    };

    // Null when the profile asks for no screens or its folder is refused (logged).
    static std::unique_ptr<PageScreens> FromProfile(std::function<Shown()> shown);
    ~PageScreens();

    // Any thread, before the message is posted to the main view: counts a page; true when it is
    // one, with its number and name. Off the main thread a page waits (bounded) until the screen of
    // the one before has been read.
    bool count(const std::string& message, const std::string& data, int& number, std::string& page);
    // Any thread, after the message was posted: the page's screen is taken on the main thread.
    void take(int number, const std::string& page);

    struct State;

private:
    explicit PageScreens(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};
