/*
 * Turns a numeric telemetry sub-type into its text name by looking it up in one constant table.
 * The table is built on the first call and only read after that, so lookups from several threads
 * need no lock. The sub-types that the port's item and error lookups can return all have an entry;
 * a new one there needs an entry here, or its name lookup fails. The numbers have gaps, so a
 * caller has to check the result before using the name.
 */
#include <unordered_map>

#include "signin/platform/ZolTelemetryPort.h"

namespace orvex::zol::internal {
namespace {

// clang-format off
const std::unordered_map<int32_t, const char*>& SubTypeNames() {
    // Initialising a local static is thread-safe, and the map is never freed, so names can still
    // be looked up from destructors that run at exit. A number entered twice still compiles, but
    // the map keeps only one of the two names. Names need not be unique: 1 and 104 both give
    // "GetProfile", so a name does not lead back to one number.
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
// clang-format on

}  // namespace

bool IngestSubTypeName(int32_t subType, std::string& name) {
    auto found = SubTypeNames().find(subType);
    // An unknown number, such as 403 or 413, leaves name as it was, so a caller that reuses one
    // string still sees the previous name after a false result.
    if (found == SubTypeNames().end()) return false;
    // Copies the literal into the caller's string, which can then be changed without touching the
    // table.
    name = found->second;
    return true;
}

}  // namespace orvex::zol::internal
