#pragma once
// The named items of the sign-in library: (service, account) pairs, one naming rule for all users.
#include <cstdint>
#include <string>

namespace orvex::zol::internal {

inline constexpr char kProxyUsernameService[] = "Orvex Proxy Username";
inline constexpr char kProxyUsernameAccount[] = "Username";
inline constexpr char kProxyPasswordService[] = "Orvex Proxy Password";
inline constexpr char kProxyPasswordAccount[] = "Password";
inline constexpr char kOsUserGuidService[] = "Orvex User OS Info";
inline constexpr char kOsUserGuidAccount[] = "User OS Info";
inline constexpr char kPrincipalAccount[] = "User DT";
inline constexpr char kProfileInfoAccount[] = "User Profile";
// The proxy pair being written, recorded beside the pair until both items hold it.
inline constexpr char kPendingProxyService[] = ".ProxyCredentials.pending";
inline constexpr char kPendingProxyAccount[] = "Orvex Proxy Credentials";

// "Orvex User Info", with " (STG)" in every environment but production (5).
std::string PrincipalService(uint32_t environment);
// "Orvex Profile Info", with " (STG)" in the stage environment (2) only.
std::string ProfileInfoService(uint32_t environment);

// The library environment: the configuration's, else ZOL_ENVIRONMENT's, else production (5).
uint32_t CurrentStorageEnvironment();

}  // namespace orvex::zol::internal
