/*
 * Classifies operations on named storage items and gives sub-type numbers their texts. The item
 * name picks a row of constants and the operation picks a pair of sub-type and status from it. A
 * failure with that pair is passed to SubmitZolStorageIngestEvent, while a success raises a
 * process-wide count for the sub-type. Those counts are shared between threads under one mutex and
 * can be copied out or cleared; the name table is only read once built and needs no lock.
 */
#include "signin/telemetry/ZolStorageItemEvents.h"

#include <mutex>
#include <unordered_map>

namespace orvex::zol::internal {
namespace {

// clang-format off
const std::unordered_map<int32_t, const char*>& SubTypeNames() {
    // Built on first use and never deleted, so lookups still work during static destruction. Texts
    // are not unique: 1 and 104 both give "GetProfile", so a text can't be turned back into its
    // number.
    static const auto* names = new std::unordered_map<int32_t, const char*>{
        {1, "GetProfile"}, {2, "IPU"}, {3, "ChangedDetected"}, {4, "Signout"}, {5, "Signin"}, {6, "WorkflowError"},
        {7, "RunWFProcessForCEF"}, {8, "WorkflowLoad"}, {9, "WorkflowType3Authentication"},
        {10, "WorkflowProxyAuthentication"}, {11, "WorkflowExtBrowAuthEnabled"},
        {12, "WorkflowExtBrowAuthServerDisabled"}, {13, "GetExternalBrowserSusiWorkflow"},
        {50, "SystemParamDeviceInformation"}, {51, "SystemParamVirtualInformation"},
        {52, "SystemParamCryptoInformation"},
        {100, "GetTavAccessToken"}, {101, "GetTavProfile"}, {102, "GetTavContinueToken"}, {103, "RevokeDeviceToken"},
        {104, "GetProfile"}, {105, "Initial"}, {106, "Subsequent"}, {107, "NewDeviceToken"},
        {108, "GetTAVDeviceTokenFromAuthCode"}, {109, "ProcessAuthorizationResult"}, {110, "PBAFieldNonEmpty"},
        {111, "PBADTFormatChanged"}, {112, "TAVClientIDMismatch"}, {113, "GetTAVAuthExternalInternalUrl"},
        {114, "GetTAVDeviceTokenFromAuthCodeForSysBrowserAuth"},
        {300, "GetErrorWF"}, {301, "GetManageAccountWF"}, {302, "GetAltSigninWF"}, {303, "GetAdhocWF"},
        {400, "StorageGenericError"}, {401, "StoragePrincipal"}, {402, "StorageProxy"}, {404, "StorageProfile"},
        {405, "StorageCertificate"}, {406, "OpenUserCertStore"}, {407, "OpenDeviceCertStore"},
        {408, "StorageUnlock"}, {409, "StorageCreateAccess"},
        {410, "GetPrincipal"}, {411, "GetProxyUsername"}, {412, "GetProxyPwd"}, {415, "GetUserProfile"},
        {416, "GetUserOsGUID"}, {417, "GetCertFromUserCertStore"}, {418, "GetCertFromDeviceCertStore"},
        {419, "SavePrincipal"}, {420, "SaveProxyUsername"}, {421, "SaveProxyPassword"}, {424, "SaveUserProfile"},
        {425, "SaveUserOsGUID"}, {426, "SaveCertToUserCertStore"}, {427, "SaveCertToDeviceCertStore"},
        {428, "DeletePrincipal"}, {429, "DeleteProxyUsername"}, {430, "DeleteProxyPassword"},
        {433, "DeleteUserProfile"}, {434, "DeleteUserOsGuid"}, {435, "DeleteCertFromUserCertStore"},
        {436, "DeleteCertFromDeviceCertStore"},
        {437, "ACLCopyContents"}, {438, "ACLSetContents"}, {439, "CopyACLList"}, {440, "KeyChainCopyAttributes"},
        {441, "KeyChainCopyAccess"}, {442, "CredGetAllResources"}, {443, "KeyChainCopyUserDomain"},
        {444, "KeyChainCopyDeviceDomain"}, {445, "TavAuthInfoParams"}, {446, "EncryptData"}, {447, "DecryptData"},
        {448, "DeviceIdChange"},
        {451, "ItemCopyMatching"}, {452, "CertificateCopyCommonName"}, {453, "IdentityCopyCertificate"},
        {454, "EncryptDataForVDI"}, {455, "DecryptDataForVDI"}, {456, "OpenUserOrvexCertStore"},
        {457, "GetCertFromUserOrvexCertStore"}, {458, "SaveCertToUserOrvexCertStore"},
        {459, "DeleteCertFromUserOrvexCertStore"},
        {460, "StorageConfig"}, {461, "GetConfig"}, {462, "SaveConfig"}, {463, "DeleteConfig"},
        {464, "StorageFallback"}, {465, "StorageReadFallback"}, {466, "StorageWriteFallback"},
        {467, "StorageSyncCheckPrincipal"}, {468, "StorageSyncCheckProxyUsername"},
        {469, "StorageSyncCheckProxyPassword"}, {472, "StorageSyncCheckUserProfile"},
        {473, "StorageSyncCheckUserOsGuid"},
        {474, "StorageSyncPrincipal"}, {475, "StorageSyncProxyUsername"}, {476, "StorageSyncProxyPassword"},
        {479, "StorageSyncUserProfile"}, {480, "StorageSyncUserOsGuid"},
        {481, "StorageReadDistribution"}, {482, "StorageFsSynchronousWrite"},
        {500, "ZoluGlobalLock"},
        {601, "WebViewStatus"}, {602, "DigitallySigned"}, {603, "WV2InitStatus"}, {604, "WV2DiscontinueCEF"},
        {605, "WV2DisableWebView"}, {606, "BrowserFallback"},
    };
    return *names;
}

// Per item: read, write, delete, other failure (5, 6 and unknown operations), sync check, sync.
struct ItemRow {
    // The rows below are filled by position and all members have the same type, so reordering
    // these members would silently exchange operations.
    StorageItemEventKind read, write, remove, other, check, sync;
};
// Each pair is sub-type, then status. For this and the next four rows the sub-type tells the items
// apart, while the statuses for read, write, delete, check and sync are the same: 239, 240, 241,
// 257 and 258.
constexpr ItemRow kUserDt{{410, 239}, {419, 240}, {428, 241}, {401, 219}, {467, 257}, {474, 258}};
constexpr ItemRow kUsername{{411, 239}, {420, 240}, {429, 241}, {402, 103}, {468, 257}, {475, 258}};
constexpr ItemRow kPassword{{412, 239}, {421, 240}, {430, 241}, {402, 103}, {469, 257}, {476, 258}};
constexpr ItemRow kOsInfo{{416, 239}, {425, 240}, {434, 241}, {404, 242}, {473, 257}, {480, 258}};
constexpr ItemRow kProfile{{415, 239}, {424, 240}, {433, 241}, {404, 242}, {472, 257}, {479, 258}};
// Has its own pairs for read, write and delete only; the remaining operations share 460 with
// status 503.
constexpr ItemRow kConfig{{461, 239}, {462, 240}, {463, 241}, {460, 503}, {460, 503}, {460, 503}};
// Only read and write are told apart here. A delete reports 464 with status 503, like the other
// operations.
constexpr ItemRow kFallback{{465, 239}, {466, 240}, {464, 503}, {464, 503}, {464, 503}, {464, 503}};
// Gives the same pair for any operation, so callers get a valid result for an unknown item too.
constexpr ItemRow kNoRule{{400, 503}, {400, 503}, {400, 503}, {400, 503}, {400, 503}, {400, 503}};
// clang-format on

const ItemRow& RowOf(const std::string& name) {
    // Case-sensitive substring match, and the order of the tests decides: a name holding both
    // "User Profile" and "Config" gets the profile row. An empty name matches nothing and ends at
    // kNoRule.
    auto has = [&](const char* text) { return name.find(text) != std::string::npos; };
    if (has("User DT")) return kUserDt;
    // These two need the whole name to match. "Old Password", for example, falls through to
    // kNoRule.
    if (name == "Username") return kUsername;
    if (name == "Password") return kPassword;
    if (has("User OS Info")) return kOsInfo;
    if (has("User Profile")) return kProfile;
    if (has("Config")) return kConfig;
    if (has("Fallback")) return kFallback;
    return kNoRule;
}

// The map may be touched only while the mutex is held; the three functions that use it below each
// take the lock first.
struct SuccessCounter {
    std::mutex mutex;
    std::map<int32_t, uint64_t> counts;
};

// Deliberately never freed, so a success reported late during exit still finds a live mutex and
// map.
SuccessCounter& Successes() {
    static auto* counter = new SuccessCounter;
    return *counter;
}

}  // namespace

std::string ConvertEnumToStr(IngestEventSubType subType) {
    // Any number may arrive in the enum type. 401 gives "StoragePrincipal"; 403 has no entry and
    // gives "NotDefine".
    auto found = SubTypeNames().find(static_cast<int32_t>(subType));
    return found == SubTypeNames().end() ? "NotDefine" : found->second;
}

// For "Password", operation 3 returns {421, 240}, whereas operation 5 takes the default branch and
// returns {402, 103}. Zero and negative operations take that branch as well.
StorageItemEventKind StorageItemEventKindOf(const std::string& itemName, int32_t operation) {
    const ItemRow& row = RowOf(itemName);
    switch (operation) {
        case 2:
            return row.read;
        case 3:
            return row.write;
        case 4:
            return row.remove;
        case 7:
            return row.check;
        case 8:
            return row.sync;
        default:
            return row.other;
    }
}

void SubmitZolStorageIngestEventForItem(const std::string& itemName, int32_t operation,
                                        const std::string& osErrorText, bool failed,
                                        const std::string& errorDescription, const ZolStorageEventDetails& details,
                                        bool special) {
    try {
        const StorageItemEventKind kind = StorageItemEventKindOf(itemName, operation);
        if (failed) {
            const int32_t type = -1;
            // An empty OS error text is replaced further on: a failed delete of "Config" has
            // status 241, so "-1" is sent.
            SubmitZolStorageIngestEvent(kind.subType, kind.status, osErrorText, errorDescription, type, details,
                                        special);
            return;
        }
        SuccessCounter& counter = Successes();
        std::lock_guard<std::mutex> lock(counter.mutex);
        // A sub-type seen for the first time is inserted with 0 and then raised to 1.
        ++counter.counts[kind.subType];
    } catch (...) {
        // The caller goes on whatever happens.
    }
}

std::map<int32_t, uint64_t> RecordedStorageSuccesses() {
    SuccessCounter& counter = Successes();
    std::lock_guard<std::mutex> lock(counter.mutex);
    // The copy is complete before the lock is released, so the caller can walk through it without
    // locking.
    return counter.counts;
}

void ClearRecordedStorageSuccesses() {
    SuccessCounter& counter = Successes();
    std::lock_guard<std::mutex> lock(counter.mutex);
    // Copies handed out earlier keep their values, because they share nothing with this map.
    counter.counts.clear();
}

}  // namespace orvex::zol::internal
