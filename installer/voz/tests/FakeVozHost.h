/*
 * Lets code written against VozWorkflowHost run without a real workflow. Tests put the answers
 * they want into the value fields, run the loader or install thread, then read back what it
 * reported. Setters that matter as a sequence append to lists, so order and repeats can be
 * checked, while the others keep just the latest value. One mutex covers the value fields and the
 * lists, since calls may come from several threads.
 */
#pragma once
// A workflow stand-in for the VOZ library loader and the install thread: it keeps the state-block
// fields they use and records every call.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "installer/voz/VozWorkflowHost.h"

// The fields of the workflow that the tests set directly (under the host's lock when threads run).
struct FakeVozHostValues {
    uint32_t state_ = 0;
    uint32_t installControl_ = 0;
    int32_t errorCode_ = 0;
    bool userQuit_ = false;
    bool qwdUpdateAvailable_ = true;
    // When true, a VOZ load that succeeds still ends without progress 5, INSTALL_OQW or a sent
    // state.
    bool logCollectionActive_ = false;
    uint32_t progressRecordPercent_ = 0;
    // Kinds 1 and 5 make the loader copy from the package folder; 0 leads it to the installed
    // library or a download.
    uint32_t installKind_ = 0;
    // While this is empty the loader has no VOZ folder and fails with 44, so a test sets it before
    // a load that should succeed.
    std::string tempLocation_;
    std::map<std::string, std::string> arguments_;
    std::string proxyUser_;
    std::string proxyPassword_;
    bool inApp_ = false;
    int64_t productSize_ = 0;
    bool asyncSupported_ = false;
    std::string pxbVersion_;
    std::string pxbManifestUrl_;
    std::string applicationXml_;
};

// The values sit in a base class of their own so that Reset can restore them with a single
// assignment, which the mutex here would rule out for the whole object.
class FakeVozHost : public VozWorkflowHost, public FakeVozHostValues {
public:
    using Values = FakeVozHostValues;
    struct Error {
        int32_t code;
        int32_t buttons;
        bool operator==(const Error& o) const { return code == o.code && buttons == o.buttons; }
    };

    // Runs inside handleError (after it was recorded), as the user's answer to the dialog would.
    std::function<void(int32_t code, int32_t buttons)> onHandleError;

    // The result is returned by value, so the accessors hand out copies that stay valid after the
    // lock is released. The mutex is not recursive: f must use the fields directly, because
    // calling a host method from inside it would lock again and hang.
    template <class F>
    auto Locked(F f) -> decltype(f()) {
        std::lock_guard<std::mutex> lock(mutex_);
        return f();
    }

    // Back to a fresh workflow; the temporary folder is kept.
    void Reset() {
        // The assignment restores the inherited fields to their initial values, including
        // qwdUpdateAvailable_ to true, and would lose the temporary folder without the copy. The
        // lists are not part of Values, so a new one needs its own clear here.
        Locked([&] {
            std::string temp = tempLocation_;
            *static_cast<Values*>(this) = Values();
            tempLocation_ = temp;
            states_.clear();
            errors_.clear();
            progress_.clear();
            weightage_.clear();
            errorDetail_.clear();
            sent_ = 0;
        });
        // Cleared outside the lock, so no thread may still be reporting errors during a reset.
        onHandleError = nullptr;
    }

    uint32_t state() override {
        return Locked([&] { return state_; });
    }
    void setState(uint32_t state) override {
        Locked([&] {
            state_ = state;
            // A repeated state is added again, while a test that writes state_ directly leaves no
            // entry.
            states_.push_back(state);
        });
    }
    uint32_t installControl() override {
        return Locked([&] { return installControl_; });
    }
    void setInstallControl(uint32_t value) override {
        Locked([&] { installControl_ = value; });
    }
    bool compareAndSetInstallControl(uint32_t expected, uint32_t desired) override {
        return Locked([&] {
            // With the word at 0, a call with expected 0 and desired 2 stores 2 and returns true;
            // the same call again finds 2 and returns false, changing nothing.
            if (installControl_ != expected) return false;
            installControl_ = desired;
            return true;
        });
    }
    void setErrorCode(int32_t code) override {
        Locked([&] { errorCode_ = code; });
    }
    bool userQuit() override {
        return Locked([&] { return userQuit_; });
    }
    void setQwdUpdateAvailable(bool available) override {
        Locked([&] { qwdUpdateAvailable_ = available; });
    }
    bool logCollectionActive() override {
        return Locked([&] { return logCollectionActive_; });
    }
    uint32_t progressRecordPercent() override {
        return Locked([&] { return progressRecordPercent_; });
    }

    void handleError(int32_t code, int32_t buttons) override {
        Locked([&] {
            // failWith arrives here too: failWith(43, 0, reason) adds {43, 0}, and the reason is
            // dropped because setFailureReason is not overridden.
            errors_.push_back({code, buttons});
            errorCode_ = code;
        });
        // Called after the lock is released, so the callback can use the host's own methods, such
        // as setInstallControl, without hanging.
        if (onHandleError) onHandleError(code, buttons);
    }
    void setErrorDetail(const std::string& detail) override {
        Locked([&] { errorDetail_ = detail; });
    }
    void setProgress(int32_t percent) override {
        // Leaves progressRecordPercent_ alone; that value changes only when a test sets it or
        // resets the host.
        Locked([&] { progress_.push_back(percent); });
    }
    void sendStateToOtherProcess() override {
        Locked([&] { ++sent_; });
    }
    void updateInstallWeightage(const std::string& json) override {
        Locked([&] { weightage_.push_back(json); });
    }

    uint32_t installKind() override {
        return Locked([&] { return installKind_; });
    }
    std::string tempLocation() override {
        return Locked([&] { return tempLocation_; });
    }
    std::string commandLineValue(const std::string& key) override {
        return Locked([&] {
            // Uses find rather than the index operator, so asking for an absent key does not add
            // it to the map.
            auto it = arguments_.find(key);
            return it == arguments_.end() ? std::string() : it->second;
        });
    }
    std::string proxyUser() override {
        return Locked([&] { return proxyUser_; });
    }
    std::string proxyPassword() override {
        return Locked([&] { return proxyPassword_; });
    }
    bool isInAppInstaller() override {
        return Locked([&] { return inApp_; });
    }
    int64_t productSize() override {
        return Locked([&] { return productSize_; });
    }
    bool isAsyncInstallSupported() override {
        return Locked([&] { return asyncSupported_; });
    }
    std::string pxbVersion() override {
        return Locked([&] { return pxbVersion_; });
    }
    std::string pxbManifestUrl() override {
        return Locked([&] { return pxbManifestUrl_; });
    }
    std::string oqwApplicationXml() override {
        return Locked([&] { return applicationXml_; });
    }

    // Read back by the tests.
    std::vector<Error> errors() {
        return Locked([&] { return errors_; });
    }
    std::vector<uint32_t> states() {
        return Locked([&] { return states_; });
    }
    std::vector<int32_t> progress() {
        return Locked([&] { return progress_; });
    }
    std::vector<std::string> weightage() {
        return Locked([&] { return weightage_; });
    }
    std::string errorDetail() {
        return Locked([&] { return errorDetail_; });
    }
    int32_t errorCode() {
        // The latest code from either handleError or setErrorCode; the latter adds nothing to
        // errors().
        return Locked([&] { return errorCode_; });
    }
    bool qwdUpdateAvailable() {
        return Locked([&] { return qwdUpdateAvailable_; });
    }
    int sent() {
        return Locked([&] { return sent_; });
    }

private:
    std::mutex mutex_;
    std::vector<uint32_t> states_;
    std::vector<Error> errors_;
    std::vector<int32_t> progress_;
    std::vector<std::string> weightage_;
    std::string errorDetail_;
    int sent_ = 0;
};
