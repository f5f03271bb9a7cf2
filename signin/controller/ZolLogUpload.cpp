// Log upload: the "RecurringLogPosting" task and its postings.
#include <json/value.h>

#include "platform/json/ReadJson.h"
#include "signin/base/ZolLibConfigInternal.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/controller/ControllerGlobals.h"
#include "signin/controller/ZolController.h"
#include "signin/platform/FeatureFlags.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/LogControl.h"
#include "signin/platform/OSUtils.h"

namespace orvex::zolcontroller {

using zol::internal::Logger;
using zol::internal::WithLibraryLogger;
using namespace detail;

namespace {

// Per-file limit in KB for both kinds of posting; PostLogFile turns it into 2000 * 1024 = 2048000
// bytes.
constexpr uint64_t kLargestFileKb = 2000;
constexpr uint64_t kMostFiles = 30;
constexpr uint64_t kBoostMostFiles = 100;
// Already in bytes, unlike kLargestFileKb, so it must not be multiplied by 1024 again; it equals
// 10000 KB.
constexpr uint64_t kBoostLargestFileBytes = 10240000;

bool Terminating() { return ControllerStateValue().load() == kControllerTerminating; }

// The text of the application's log-control file up to a byte 0xFF; false when the library log folder
// cannot be opened.
bool ReadControlText(const std::string& appId, std::string& text) {
    if (!zol::internal::ReadLogControlText(appId, text)) return false;
    // The byte 0xFF does not occur in valid UTF-8, so the cut cannot fall inside a character. Text
    // without it is kept whole.
    const auto end = text.find('\xFF');
    if (end != std::string::npos) text.resize(end);
    return true;
}

}  // namespace

// The two delays are read once, when RecurringLogPosting sets up its schedule, so they must be set
// before that. The period is read again at each regular posting, so a later change takes effect
// from the next one.
void ZolController::SetLogPostingDelaysForTest(std::chrono::milliseconds atSessionStart,
                                               std::chrono::milliseconds otherwise, std::chrono::milliseconds period) {
    std::lock_guard<std::mutex> lock(logPostingMutex_);
    sessionStartDelay_ = atSessionStart;
    noSessionStartDelay_ = otherwise;
    logPostingInterval_.store(static_cast<uint64_t>(period.count()));
}

// Counts postings of both kinds, including those that sent nothing or failed. The task holds
// logPostingMutex_ while it posts, so this returns between postings, possibly later than the
// limit.
bool ZolController::WaitLogPostings(uint64_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(logPostingMutex_);
    return logPostingDone_.wait_for(lock, limit, [&] { return logPostings_ >= n; });
}

// A nonzero firstPostingDelayMs_ is the sign that the schedule is set, so a test needs a first
// delay of at least 1 ms for this to return true.
bool ZolController::WaitLogPostingStarted(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(logPostingMutex_);
    return logPostingDone_.wait_for(lock, limit, [&] { return firstPostingDelayMs_.load() != 0; });
}

// Reads the log-control settings once, then loops until the controller terminates, serving two
// independent deadlines: the upload interval and the regular posting period. Changes to the
// control file after the start are not picked up by a running task.
void ZolController::RecurringLogPosting() {
    if (Terminating()) return;
    auto config = zol::internal::ZolLibFactory::GetInstance()->GetLibConfig();
    const std::string appId = config ? config->GetAppId() : std::string();
    std::string text;
    // Without an application id or a readable log folder the settings keep the values they had.
    if (!appId.empty() && ReadControlText(appId, text)) {
        try {
            zol::internal::LogControl control;
            Json::Value doc;
            // Text that is not JSON skips Deserialize, and the defaults of a new LogControl are
            // stored below. If Deserialize throws, nothing has been stored yet and the previous
            // settings stay.
            if (lumaris::platform::ReadJson(text, doc)) control.Deserialize(doc);
            minFileUploadSize_.exchange(control.GetMinFileUploadSize());
            maxFileUploadSize_.exchange(control.GetMaxFileUploadSize());
            uploadInterval_.exchange(control.GetUploadInterval());
            uploadOnSessionStart_.exchange(control.GetUploadOnSessionStart());
            const uint64_t ceiling = control.GetMaximumSizeCeiling();
            // With a ceiling of 500, for example, a configured 800 becomes 500.
            if (maxFileUploadSize_.load() > ceiling) {
                WithLibraryLogger(kControllerComponent, [&](Logger& log) {
                    log.LogInfo("%s: Got unexpected maxFileUploadSize value from config , capping it at %lu",
                                "RecurringLogPosting", static_cast<unsigned long>(ceiling));
                });
                maxFileUploadSize_.exchange(ceiling);
            }
            const uint64_t floor = control.GetUploadIntervalFloor();
            // An interval below the floor is raised to it; a tiny value would keep the loop
            // posting with hardly a wait in between.
            if (uploadInterval_.load() < floor) {
                WithLibraryLogger(kControllerComponent, [&](Logger& log) {
                    log.LogInfo("%s: Got unexpected uploadInterval value from config , capping it at %lu",
                                "RecurringLogPosting", static_cast<unsigned long>(floor));
                });
                uploadInterval_.exchange(floor);
            }
        } catch (...) {
            WithLibraryLogger(kControllerComponent,
                              [](Logger& log) { log.LogInfo("%s: Invalid Json", "RecurringLogPosting"); });
        }
    }

    // Held from here to the end and released just while waiting below, so the schedule and the
    // posting count change under the lock even while files are being sent.
    std::unique_lock<std::mutex> lock(logPostingMutex_);
    const auto start = std::chrono::steady_clock::now();
    const auto firstDelay = uploadOnSessionStart_.load() ? sessionStartDelay_ : noSessionStartDelay_;
    firstPostingDelayMs_.store(static_cast<uint64_t>(firstDelay.count()));
    nextPostingTime_ = start + firstDelay;
    // The first interval posting comes after a full interval, whereas the regular one comes after
    // the session-start delay chosen above.
    nextUploadTime_ = start + std::chrono::milliseconds(uploadInterval_.load());
    logPostingDone_.notify_all();
    while (!Terminating()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextUploadTime_) {
            // Counted from now and not from the missed deadline, so a long sleep causes one
            // posting and no burst: due at 10:00 with an hourly interval but woken at 13:20, it
            // posts once and is next due at 14:20.
            nextUploadTime_ = now + std::chrono::milliseconds(uploadInterval_.load());
            if (!PostLogFile(minFileUploadSize_.load(), kLargestFileKb, kMostFiles))
                WithLibraryLogger(kControllerComponent, [](Logger& log) {
                    log.LogInfo("%s: posting at upload interval failed", "RecurringLogPosting");
                });
            ++logPostings_;
            logPostingDone_.notify_all();
        }
        if (now >= nextPostingTime_) {
            nextPostingTime_ = now + std::chrono::milliseconds(logPostingInterval_.load());
            // Both settings serve as the least total, in KB, of unposted logs worth sending, not
            // as limits on one file: the interval posting uses the smaller setting's member, this
            // one the larger's. Both can run in the same pass.
            if (!PostLogFile(maxFileUploadSize_.load(), kLargestFileKb, kMostFiles))
                WithLibraryLogger(kControllerComponent,
                                  [](Logger& log) { log.LogInfo("%s: posting failed", "RecurringLogPosting"); });
            ++logPostings_;
            logPostingDone_.notify_all();
        }
        // Posting may have taken long, so the state is checked again before sleeping. An early or
        // spurious wake-up is harmless, since the loop compares both deadlines anew.
        if (Terminating()) break;
        const auto due = std::min(nextPostingTime_, nextUploadTime_);
        if (due > std::chrono::steady_clock::now()) logPostingCondition_.wait_until(lock, due);
    }
}

// Prunes old files, adds up what is unposted, gets a token and sends file by file. False means
// that termination was noticed once the work was under way; having nothing to send, no token or a
// refused upload all return true, so the caller's failure line does not report HTTP errors.
bool ZolController::PostLogFile(uint64_t thresholdKb, uint64_t largestKb, uint64_t mostFiles) {
    uint64_t largestBytes = largestKb * 1024;
    if (zol::internal::OSUtils::IsConfigSettingEnabled(zol::internal::LoggingBoostFileLimits)) {
        mostFiles = kBoostMostFiles;
        largestBytes = kBoostLargestFileBytes;
    }
    if (Terminating()) return true;

    // The folders stay open for the whole posting: every file below is reached through them.
    const auto folders = api_->OpenLogFolders();
    if (!folders) return true;
    auto all = api_->ListAllVersionLogFiles(*folders);
    if (all.size() > mostFiles) {
        // Files go from the front of the list, which therefore has to be oldest first. With 33
        // files and a limit of 30, the first three are removed.
        const size_t excess = all.size() - mostFiles;
        WithLibraryLogger(kControllerComponent, [&](Logger& log) {
            log.LogInfo("%s: Too many log files combined all versions of the app, discarding old %lu files before "
                        "uploading",
                        "PostLogFile", static_cast<unsigned long>(excess));
        });
        for (size_t i = 0; i < excess; ++i) {
            if (Terminating()) return false;
            folders->Remove(all[i]);
        }
    }

    // Listed after the pruning, so files just removed do not turn up here.
    auto files = api_->ListCurrentVersionLogFiles(*folders);
    if (files.empty()) return true;
    // Runs parallel to files. A size of 0 marks a file the sending loop passes over: not
    // measurable, too large, already posted, or empty.
    std::vector<uint64_t> sizes(files.size(), 0);
    uint64_t total = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        if (Terminating()) return false;
        uint64_t size = 0;
        if (!folders->Size(files[i], size)) {
            WithLibraryLogger(kControllerComponent,
                              [](Logger& log) { log.LogError("", "%s: File Size Calculation Failed", "PostLogFile"); });
            continue;
        }
        if (size > largestBytes) {
            WithLibraryLogger(kControllerComponent, [](Logger& log) {
                log.LogError("", "%s: Log file too large to attempt upload, discarding it", "PostLogFile");
            });
            folders->Remove(files[i]);
            continue;
        }
        // Checked after the size, so a posted file that is too large is still removed. Posted
        // files do not count towards the threshold.
        if (api_->IsLogFilePosted(files[i])) continue;
        sizes[i] = size;
        total += size;
    }
    // With a threshold of 100 KB, files of 60 KB and 30 KB wait; a further 10 KB brings the total
    // to exactly 102400 bytes and all three are sent.
    if (total < thresholdKb * 1024) return true;

    std::string token;
    // Asked for once there is enough to send, so idle passes cost no token request. The cached
    // token comes first and a forced refresh is the fallback.
    auto cached = api_->TavCachedAccessToken();
    if (cached.status.value() == 0) {
        token = cached.accessToken;
    } else {
        WithLibraryLogger(kControllerComponent, [&](Logger& log) {
            log.LogError("", "%s: No Cached Access Token found with Status %lu", "PostLogFile",
                         static_cast<unsigned long>(cached.status.value()));
        });
        auto fresh = api_->TavAccessToken(true);
        if (fresh.GetStatus().value() == 0 && fresh.GetResult() && !fresh.GetResult()->GetAccessToken().empty()) {
            token = ExtractAccessToken(fresh.GetResult()->GetAccessToken());
        } else {
            WithLibraryLogger(kControllerComponent, [&](Logger& log) {
                log.LogError("", "%s: No Access Token found with Status %lu", "PostLogFile",
                             static_cast<unsigned long>(fresh.GetStatus().value()));
            });
        }
    }
    // The files stay unmarked, so a later posting tries them again.
    if (token.empty()) return true;

    for (size_t i = 0; i < files.size(); ++i) {
        if (sizes[i] == 0) continue;
        if (Terminating()) return false;
        std::string body;
        // The limit is given again because a file may have grown since it was measured.
        if (!folders->Read(files[i], largestBytes, body)) {
            WithLibraryLogger(kControllerComponent, [](Logger& log) {
                log.LogError("", "%s: Log file could not be read, skipping it", "PostLogFile");
            });
            continue;
        }
        zol::internal::HttpRestResponseData response;
        api_->SendLogFile(body, token, response);
        const uint16_t code = response.httpCode;
        if (code == 200 || code == 201 || code == 204) {
            api_->MarkLogFilePosted(*folders, files[i]);
        } else if (code == 413) {
            WithLibraryLogger(kControllerComponent, [](Logger& log) {
                log.LogError("", "%s: Upload got request-too-large error, discarding log file", "PostLogFile");
            });
            // Marked as posted though the server refused it; otherwise the same file would be sent
            // again at each posting.
            api_->MarkLogFilePosted(*folders, files[i]);
        } else if (code == 401) {
            WithLibraryLogger(kControllerComponent, [](Logger& log) {
                log.LogError("", "%s: Got 401 Unauthorized response status code, breaking log posting loop",
                             "PostLogFile");
            });
            // The remaining files would go out with the same refused token. They stay unmarked for
            // a later posting, which gets its token anew. Other error codes leave just their own
            // file unmarked and the loop goes on.
            break;
        } else {
            WithLibraryLogger(kControllerComponent, [&](Logger& log) {
                log.LogError("", "%s: Failed to post logs with status %lu", "PostLogFile",
                             static_cast<unsigned long>(code));
            });
        }
    }
    return true;
}

}  // namespace orvex::zolcontroller
