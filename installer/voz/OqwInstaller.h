#pragma once
// The desktop-application install through the loaded VOZ library: the handler of INSTALL_OQW, the
// install thread, the library's progress callback and the install weightage.
//
// The install thread calls voz_startWorkflow (or voz_startWorkflowWithData for a package-folder
// install of kind 1 with a "sourcePath"), then reports the outcome and moves the workflow to
// POST_OQW_INSTALL_ADMIN (0, or 6: no update available), TERMINATE_PXB (cancelled) or
// FATAL_ERROR_STATE (any other result). The callback turns the library's reports into the state
// block's progress and install-control word, telemetry events and error dialogs, and answers with
// the user's pause, resume, cancel or retry decision. A call that the installer cancels after the
// library reported an error (not at the user's quit) keeps that error as the workflow's error code
// (the code a silent run printed).
//
// The library's callback is a plain function: it reaches the installer registered with Activate.
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>

#include "foundation/Threads.h"
#include "foundation/VozRecords.h"

class NativeLibrary;
class VozWorkflowHost;

class OqwInstaller {
public:
    using Clock = std::function<int64_t()>;  // seconds since the epoch

    // The library handle is the workflow's (loaded by the VOZ library loader).
    OqwInstaller(VozWorkflowHost& host, NativeLibrary& library, Clock clock = {});
    ~OqwInstaller();  // waits for the install thread; wipes the texts handed to the library
    OqwInstaller(const OqwInstaller&) = delete;
    OqwInstaller& operator=(const OqwInstaller&) = delete;

    // Makes this object the one the library's callback reaches (the last constructed one is, until
    // it is destroyed).
    void Activate();

    // The handler of INSTALL_OQW.
    void StartInstallWorkflow();
    // Body of the install thread (argument: the object).
    static void* InstallThreadProc(void* self);
    void runInstall();
    // Joins the install thread when there is one; true when one was joined.
    bool waitForInstallThread();
    // True from the start of an install thread until its work is done.
    bool isInstallThreadActive() const;

    // The library's callback.
    static int32_t updateProgressCallbackProc(VOZProgressRecord* record);
    int32_t onProgress(VOZProgressRecord* record);

    // Splits the page's progress bar; size is the desktop application's packages in bytes.
    void updateInstallWeightage(uint64_t size);

    // The code's decimal text, or the analytics wrapper's name for it.
    static std::string getAnalyticsErrorText(int32_t code);
    // Seconds (or milliseconds) since the install start for "OQWX_BOOTSTRAP_INSTALL_END", else
    // since the download start; empty unless now, the start and their difference are positive.
    std::string getElapsedTimeText(const std::string& eventName, bool milliseconds) const;

    int64_t downloadStartTime() const;
    int64_t installStartTime() const;

private:
    int32_t startWorkflow(VOZWorkflowInput& input);
    bool installStatusText(std::string& text);
    // A copy of text that stays valid (and unchanged) as long as this object lives.
    const char* hold(const std::string& text);

    VozWorkflowHost& host_;
    NativeLibrary& library_;
    Clock clock_;
    OOBEThreadHandle thread_{};
    bool threadActive_ = false;  // guarded by mutex_

    mutable std::mutex mutex_;
    int64_t downloadStartTime_ = 0;
    int64_t installStartTime_ = 0;
    // The error of the library's last report, until the user's retry is handed back; a call that
    // the installer then cancels ends with this code rather than the cancel's 215.
    int32_t reportedError_ = 0;
    std::list<std::string> held_;
};
