/*
 * Turns numeric sign-in statuses into std::error_code values and English text. make_error_code
 * pairs a number with the single category object, and error_code::message() then comes back to
 * ZolStatusCodeCategory::message, which picks one of three lookup tables by range. The tables
 * return nullptr for a number they don't know, and message replaces that with one fallback text.
 * ZolStatusToString bypasses the category and formats the bare number. Nothing here changes state
 * after start-up, so the functions can be called in any order.
 */
#include "signin/base/ZolStatusCode.h"

namespace orvex::zol {
namespace {

// Covers the values message sends here, which is everything below 201, negative numbers included.
// A null result means "no text": 13, 14 and 110 are valid enumerators but have no case, so they
// end up as "Unhandled Error".
const char* GeneralText(int value) {
    switch (value) {
        case 0: return "Success";
        case 1: return "Profile Result Pending";
        case 2: return "Not Configured";
        case 3: return "Already Configured";
        case 4: return "Not Implemented";
        case 5: return "Invalid Param";
        case 6: return "Invalid ZOL Config";
        case 7: return "Invalid Notification ID";
        case 8: return "Invalid Application ID Error";
        case 9: return "Invalid Application Version Error";
        case 10: return "Invalid Profile Status";
        case 11: return "Sign In is not available";
        case 12: return "This feature is not available";
        case 101: return "Invalid URL";
        case 102: return "Network Error";
        case 103: return "Proxy Authentication Required";
        case 104: return "Unauthorised Server Call";
        case 105: return "HTTP Request Cancelled";
        case 106: return "HTTP Request Timed Out";
        case 107: return "HTTP Failure";
        case 108: return "HTTP SSL Failure";
        case 109: return "HTTP BAD Request";
        default: return nullptr;
    }
}

// Covers 201 to 408. The numbering has gaps, and 324 and 325 are enumerators without a case, so
// null is an ordinary result here too. A new code in this range needs its text in this switch as
// well as its enumerator in the header.
const char* LibraryText(int value) {
    switch (value) {
        case 214: return "Error Fetching Access Token";
        case 218: return "Data Not Found : Principal";
        case 219: return "Principal Storage Failure";
        case 220: return "Error Fetching Access Token : Invalid Device Token";
        case 236: return "Parsing Error";
        case 237: return "Storage Parse Error";
        case 238: return "Storage Access Denied";
        case 239: return "Storage Read Error";
        case 240: return "Storage Write Error";
        case 241: return "Storage Delete Error";
        case 242: return "Storage Data Not Found";
        case 243: return "Storage Error : Insufficient memory";
        case 244: return "Storage Error : Insufficient size";
        case 245: return "Storage Error : Data conversion failure";
        case 246: return "Storage Error : Data not found";
        case 249: return "Session Id mismatch";
        case 251: return "User Clock has been rolled back";
        case 256: return "TAV Error : Failed to fetch OTAC External & Internal URL for Authentication";
        case 301: return "TAV Error : Access Denied";
        case 302: return "TAV Error : Invalid Client";
        case 303: return "TAV Error : Invalid Grant";
        case 304: return "TAV Error : Unauthorized Client";
        case 305: return "TAV Error : Unsupported Response Type";
        case 306: return "TAV Error : Invalid Scope";
        case 307: return "TAV Error : Unsupported Grant Type";
        case 308: return "TAV Error : Bad Request";
        case 309: return "TAV Error : TOU has Changed";
        case 310: return "TAV Error : Failure in Revoking Device Token";
        case 311: return "TAV Error : Terms of use acceptance is not current";
        case 312: return "TAV Error : Email Verification Status does not meet required policy";
        case 313: return "TAV Error : Some issue with the user account requires attention/action";
        case 314: return "TAV Error : Account is currently disabled";
        case 315: return "TAV Error : Some issue with the subscription requires attention/action";
        case 316: return "TAV Error : No current subscription exists for the user";
        case 317: return "TAV Error : Jump url handling required";
        case 318: return "TAV Error : Password has recently been changed for the user. Need to sign in again.";
        case 319: return "TAV Error : Email address needs to be updated in the account.";
        case 320:
            return "TAV Error : Age confirmation is pending for the account. Need to Visit manage account to fix "
                   "this";
        case 321: return "TAV Error : This service is not available for non type1 accounts";
        case 322: return "TAV Error : Unknown error occured at TAV end";
        case 323: return "TAV Error : This service is not available for type1 accounts";
        case 326: return "TAV Error : Too many TAV Client Request";
        case 327: return "TAV Error : Password has expired and needs to be changed";
        case 328:
            return "TAV Error: The user has multiple Entitlement Only accounts that cannot be resolved "
                   "automatically";
        case 401: return "Workflow Required";
        case 402: return "ZOL Profile Expired";
        case 403: return "ZOL Profile Unavailable";
        case 404: return "Profile Denied";
        case 406: return "Profile Locale Reconfigure";
        case 407: return "Profile Signin";
        case 408: return "Profile Signout";
        default: return nullptr;
    }
}

const char* FailureText(int value) {
    switch (value) {
        case 501: return "Internal Error";
        case 502: return "Runtime Error";
        case 503: return "Generic Failure";
        case 504: return "User Aborted";
        default: return nullptr;
    }
}

// Constant-initialised: usable from any static initialiser or destructor of the process.
const ZolStatusCodeCategory kCategory;

}  // namespace

// operator<< for std::error_code prints this name, a colon and the value, so a streamed code reads
// "ZolStatusCode:404", the same form that ZolStatusToString builds. Change both together if log
// lines must stay alike.
const char* ZolStatusCodeCategory::name() const noexcept {
    return "ZolStatusCode";
}

std::string ZolStatusCodeCategory::message(int value) const {
    const char* text = nullptr;
    // The bounds must agree with the case labels of the tables. For example, 404 fails the first
    // test, passes the second and gives "Profile Denied", while 450 falls between the ranges,
    // leaves text null and gives the fallback. A code added above 504 stays without text until a
    // bound here is widened, even if a table has a case for it.
    if (value < 201)
        text = GeneralText(value);
    else if (value <= 408)
        text = LibraryText(value);
    else if (value >= 501 && value <= 504)
        text = FailureText(value);
    // The null check has to come before the conversion, because building a std::string from a null
    // pointer is undefined behaviour.
    return text ? text : "Unhandled Error";
}

const std::error_category& ZolStatusCategory() noexcept {
    return kCategory;
}

// error_code finds this function by argument-dependent lookup, which the is_error_code_enum
// specialisation in the header enables, so a ZolStatusCode converts implicitly. Two codes are
// equal when both value and category address match, hence the one shared kCategory. ZolSuccess is
// 0, so its code tests as false, and every other enumerator tests as true.
std::error_code make_error_code(ZolStatusCode code) noexcept {
    return std::error_code(static_cast<int>(code), kCategory);
}

// Works for a number outside the enumerators too, since it never consults the text tables.
std::string ZolStatusToString(ZolStatusCode code) {
    return "ZolStatusCode:" + std::to_string(static_cast<int32_t>(code));
}

}  // namespace orvex::zol
