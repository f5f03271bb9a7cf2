#pragma once
// The installer's side of the install helper ("Orvex Installer"): a root program that the suite's
// programs reach over a CommBridge pipe pair. The elevated child starts it, hand-shakes and tells
// it the pipe name the user instance will use; the user instance hand-shakes there and later tells
// it new pipe names for the desktop service and the desktop application.
//
// Messages are bridge messages of type 10 and id 65535 whose text is an XML document "<msg>":
//   SYNC (helper), AUTH with "token", "pid" and "token2" (installer), AUTH_RESP with "eStatus" and
//   "signStatus" (helper), REINIT with "pipeName" (installer).
// The AUTH tokens are the MD5 and SHA-256 hex digests of prefix + "ddmmyyyy:HH:MM" (UTC) + suffix;
// the two words come from the configuration ("installHelperTokenPrefix", 5 upper-case letters, and
// "installHelperTokenSuffix", 3), shared with the helper. Neither the words nor the tokens nor any
// message text are ever logged.
//
// Before the helper is started its file must be the maker's signed code in a place no other user
// can change (CryptUtils::CheckedCode); the very file that was checked is run.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/CommBridge.h"

// Every wait of the hand-shake; tests shorten the time-outs or replace the clock.
struct InstallHelperTiming {
    uint32_t openTimeoutMs = 120000;     // the helper opens its end of the pipe pair
    uint32_t syncTimeoutMs = 3600000;    // SYNC
    uint32_t authRespTimeoutMs = 600000;  // AUTH_RESP
    // One poll pause of readPacket; empty: a real sleep.
    std::function<void(std::chrono::milliseconds)> sleep;
    // The time of the token text; empty: the system clock.
    std::function<std::time_t()> now;
};

class InstallHelperInterface {
public:
    static constexpr uint32_t kMessageType = 10;  // CB_PktID_InstallHelperMsg
    static constexpr const char* kHelperName = "Orvex Installer";
    static constexpr const char* kDefaultTokenPrefix = "ORVEX";
    static constexpr const char* kDefaultTokenSuffix = "IHK";

    InstallHelperInterface();
    ~InstallHelperInterface();
    InstallHelperInterface(const InstallHelperInterface&) = delete;
    InstallHelperInterface& operator=(const InstallHelperInterface&) = delete;

    // Elevated child: finds, checks and starts the helper, hand-shakes on a fresh pipe name, tells
    // it userPipeName and closes the connection. False when any step before the REINIT fails.
    bool launchInstallHelper(const std::string& userPipeName);
    // Opens the pipe pair and hand-shakes; the connection stays open only on success.
    bool initCommunicationChannel(const std::string& pipeName);
    // Tells the helper the next pipe name; true when the message was written completely.
    bool sendReinitPacket(const std::string& pipeName);
    // Waits up to timeoutMs (in 10 ms polls) for one message; its text. The wait ends early, without
    // a message, once the context's stop flag is set.
    bool readPacket(std::string& data, uint32_t timeoutMs);
    void closeChannel();

    void setTiming(const InstallHelperTiming& timing);
    // Where the helper is looked for, in order; default: beside the folder that holds the
    // installer bundle, then the suite's common application-support folder.
    void setCandidates(const std::vector<std::string>& candidates);
    std::vector<std::string> candidates() const;

    // The token text's time stamp: "%02d%02d%04d:%02d:%02d" of day, month, year, hour, minute (UTC).
    static std::string tokenTimeStamp(std::time_t when);
    // token (MD5, 32 hex) and token2 (SHA-256, 64 hex) of prefix + time stamp + suffix; a digest
    // that cannot be computed stays empty.
    static void computeTokens(const std::string& prefix, const std::string& suffix, std::time_t when,
                              std::string& token, std::string& token2);
    // The configured words, or the defaults when absent or not of the required form.
    static void tokenWords(std::string& prefix, std::string& suffix);

private:
    bool validateSync(const std::string& data) const;
    bool validateAuthResp(const std::string& data) const;
    bool sendAuth();
    int32_t writeMessage(const std::string& xml);
    void sleepFor(std::chrono::milliseconds duration);

    std::unique_ptr<CommBridge> bridge_;
    InstallHelperTiming timing_;
    std::vector<std::string> candidates_;
    bool candidatesSet_ = false;
};
