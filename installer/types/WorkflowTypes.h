/*
 * Defines the numbers and record layouts with which two installer instances describe one workflow
 * to each other. A state id carries its own flags, so the three helpers at the end can tell from
 * the number alone where a state runs and whether it waits. State, screen, UI action and install
 * control are stored in the state block as plain 32-bit values, so renumbering an enumerator
 * changes what the other instance reads. The static_asserts stop the build when a layout moves.
 */
#pragma once
// The workflow's state ids, screens, UI actions and its two mirrored records. The records are a
// wire format between the two installer instances: every size and offset below is binding.
#include <bit>
#include <cstddef>
#include <cstdint>

// A state id is (index << 8) | flags.
enum WorkflowStateFlags : uint32_t {
    kStateUser = 0x01,     // runs in the user process
    kStateAdmin = 0x02,    // runs in the administrator process only
    kStateWaiting = 0x04,  // no handler; left by the view, the other instance or a UI action
};

// For example, 0x1902 is index 0x19 with the admin flag, and 0x0805 is index 8 with the user and
// waiting flags (0x01 | 0x04).
enum WorkflowState : uint32_t {
    STATE_NONE = 0x0000,
    ACQUIRE_LOCKS = 0x0101,
    CHECK_GENERAL_SYSTEM_REQUIREMENTS = 0x0201,
    CHECK_FOR_PROXY = 0x0301,
    CHECK_FOR_NETWORK = 0x0401,
    CHECK_ALREADY_INSTALLED_PRODUCT = 0x0501,
    SHOW_WELCOME_SCREEN = 0x0701,
    SHOWING_WELCOME_SCREEN = 0x0805,
    START_SIGNIN_WORKFLOW = 0x0901,
    SHOWING_SIGNIN_SCREEN = 0x0A05,
    SSO_POLLING_STATE = 0x0B01,
    SHOWING_TYPE3_SIGNIN_SCREEN = 0x0C05,
    SIGNIN_COMPLETE = 0x0D01,
    CHECK_FOR_PLATFORM_COMPATIBILITY_AUTH = 0x0E01,
    CHECK_PRODUCT_SYSTEM_REQUIREMENTS_AUTH = 0x0F01,
    SHOW_GDPR_SCREEN = 0x1001,
    SHOWING_GDPR_SCREEN = 0x1105,
    GDPR_SCREEN_SHOWN = 0x1201,
    SHOW_MAIN_SCREEN = 0x1301,
    DOWNLOAD_OQW_APPLICATION_XML = 0x1402,
    DOWNLOAD_AND_LOAD_VOZ = 0x1502,
    DOWNLOADING_VOZ = 0x1606,
    INSTALL_OQW = 0x1702,
    INSTALLING_OQW = 0x1806,
    POST_OQW_INSTALL_ADMIN = 0x1902,
    POST_OQW_INSTALL_PARENT = 0x1A01,
    LAUNCH_ODS = 0x1B01,
    INSTALL_ASYNC_PRODUCT = 0x1C01,
    INSTALLING_ASYNC_PRODUCT = 0x1D05,
    INSTALL_PRODUCT = 0x1E01,
    INSTALLING_PRODUCT = 0x1F05,
    POST_PRODUCT_INSTALL = 0x2001,
    // Has the waiting flag alone, so IsUserState and IsAdminState are both false for it.
    WAITING_TO_LAUNCH_QWD = 0x2104,
    LAUNCH_QWD = 0x2201,
    PRODUCT_INSTALL_ERROR = 0x2305,
    LAUNCH_ALREADY_INSTALLED_PRODUCT = 0x2401,
    // This state and the next carry no flags, like STATE_NONE, so all three helpers return false
    // for them.
    FATAL_ERROR_STATE = 0x2500,
    TERMINATE_PXB = 0x2600,
};

enum WorkflowScreen : uint32_t {
    NO_SCREEN = 0,
    SPINNER_BEFORE_WELCOME_SCREEN = 1,
    WELCOME_SCREEN = 2,
    SPINNER_BETWEEN_WELCOME_SUSI = 3,
    SUSI_SCREEN = 4,
    SPINNER_BEFORE_SUSI_TYPE3 = 5,
    SPINNER_AFTER_SUSI_TYPE3 = 6,
    SPINNER_AFTER_SUSI_SCREEN = 7,
    SPINNER_BEFORE_WEBSSO_POLLING_SCREEN = 8,
    SPINNER_AFTER_WEBSSO_POLLING_SCREEN = 9,
    GDPR_SCREEN = 10,
    MAIN_SCREEN = 11,
    LAUNCH_SCREEN = 12,
};

enum UIAction : uint32_t {
    UI_ACTION_NONE = 0,
    UI_ACTION_PROXY_CREDENTIALS = 1,
    UI_ACTION_NOOP = 2,
    UI_ACTION_RETRY = 3,
    UI_ACTION_CANCEL = 4,
    UI_ACTION_QUIT_WITH_LOG_COLLECTION = 5,
    UI_ACTION_QUIT = 6,
    UI_ACTION_CONTINUE = 7,
    UI_ACTION_DIALOG_SHOWING = 8,
};

// Install-control word read by the desktop-application install callback.
enum InstallControl : uint32_t {
    INSTALL_CONTROL_NONE = 0,
    INSTALL_CONTROL_DOWNLOAD_STARTED = 1,
    INSTALL_CONTROL_PAUSE = 2,
    INSTALL_CONTROL_RESUME = 3,
    INSTALL_CONTROL_CANCEL = 4,
    INSTALL_CONTROL_RETRY = 5,
    INSTALL_CONTROL_DOWNLOAD_FINISHED = 6,
};

// The records are sent as raw memory without swapping bytes, so a big-endian build would produce
// different bytes.
static_assert(std::endian::native == std::endian::little, "the mirrored records are little-endian");

// Includes the closing NUL, so SetBlockText keeps at most 99 characters of an error text.
constexpr size_t kErrorTextSize = 100;
constexpr size_t kFailedUrlFieldSize = 24;

// 264 bytes, host byte order.
struct WorkflowStateBlock {
    uint32_t state;
    uint32_t uiAction;
    uint32_t installControl;
    int32_t errorCode;
    // A single byte, which puts the text behind it at offset 17; char arrays need no alignment, so
    // no gap arises.
    uint8_t confirmQuit;
    char errorCodeText[kErrorTextSize];
    char errorDetail[kErrorTextSize];
    // The texts end at 17 + 100 + 100 = 217, and seven bytes bring the URL field to 224.
    uint8_t padding1[7];
    char failedUrl[kFailedUrlFieldSize];  // NUL-terminated prefix; the whole text travels behind the block
    // The four flags fill 248 to 251, so the float behind them falls on 252, a multiple of four,
    // without hidden padding. They are uint8_t because the size of bool is left to the
    // implementation.
    uint8_t userQuit;
    uint8_t quitConfirmationShown;
    uint8_t qwdUpdateAvailable;
    uint8_t installHelperLaunched;
    // SameMirroredFields leaves this out, so a change of progress alone does not make two blocks
    // differ.
    float progress;
    uint32_t screen;
    // The screen ends at 260; with four-byte alignment the compiler would stop there, so these
    // bytes are needed to reach 264.
    uint8_t padding2[4];
};

// DecodeStateBlock relies on this size to find where the block ends and the URL text begins.
static_assert(sizeof(WorkflowStateBlock) == 264);
static_assert(offsetof(WorkflowStateBlock, state) == 0);
static_assert(offsetof(WorkflowStateBlock, uiAction) == 4);
static_assert(offsetof(WorkflowStateBlock, installControl) == 8);
static_assert(offsetof(WorkflowStateBlock, errorCode) == 12);
static_assert(offsetof(WorkflowStateBlock, confirmQuit) == 16);
static_assert(offsetof(WorkflowStateBlock, errorCodeText) == 17);
static_assert(offsetof(WorkflowStateBlock, errorDetail) == 117);
static_assert(offsetof(WorkflowStateBlock, failedUrl) == 224);
static_assert(offsetof(WorkflowStateBlock, userQuit) == 248);
static_assert(offsetof(WorkflowStateBlock, quitConfirmationShown) == 249);
static_assert(offsetof(WorkflowStateBlock, qwdUpdateAvailable) == 250);
static_assert(offsetof(WorkflowStateBlock, installHelperLaunched) == 251);
static_assert(offsetof(WorkflowStateBlock, progress) == 252);
static_assert(offsetof(WorkflowStateBlock, screen) == 256);

// 12 bytes.
struct WorkflowProgressRecord {
    uint32_t minutesLeftMin;
    uint32_t minutesLeftMax;
    uint32_t progress;  // whole percent
};

// DecodeProgressRecord rejects anything shorter than this size.
static_assert(sizeof(WorkflowProgressRecord) == 12);
static_assert(offsetof(WorkflowProgressRecord, minutesLeftMax) == 4);
static_assert(offsetof(WorkflowProgressRecord, progress) == 8);

inline bool IsUserState(uint32_t state) {
    return (state & kStateUser) != 0;
}
// False does not mean a user state: ids without flags and WAITING_TO_LAUNCH_QWD are neither.
inline bool IsAdminState(uint32_t state) {
    return (state & kStateAdmin) != 0;
}
inline bool IsWaitingState(uint32_t state) {
    return (state & kStateWaiting) != 0;
}
