#pragma once
// The identity profile as the identity service answers it. Every text and list is empty until a
// parser fills it.
#include <string>
#include <vector>

namespace vantrel::service::tav {

struct ServiceAccount {
    std::string ident;
    std::string serviceCode;
    std::string serviceLevel;
    std::string serviceStatus;
};

struct Profile {
    std::string accountType;                      // "account_type"
    std::vector<std::string> preferredLanguages;  // "preferred_languages"
    std::vector<ServiceAccount> serviceAccounts;  // "serviceAccounts"
    std::string userId;                           // "userId"
    std::string name;                             // "name"
    std::string mrktPerm;                         // "mrktPerm"
    std::string mrktPermEmail;                    // "mrktPermEmail"
    std::string email;                            // "email"
};

}  // namespace vantrel::service::tav
