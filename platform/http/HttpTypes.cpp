/*
 * Implements the header list and the small parsers that work on header text. Lookups go through
 * one comparison that ignores case, and the list is searched from front to back, so the order of
 * fields decides which value is found first. The Content-Length reader builds on GetAll() so that
 * it sees repeated fields, not just the first.
 */
#include "platform/http/HttpTypes.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace lumaris::platform::http {

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// casts matter too: std::tolower is undefined for negative char values.
bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// On false, length may still hold the value of an earlier field: "5" followed by "7" leaves 5
// behind. Callers must check the result before using it.
bool ReadContentLength(const HeaderList& headers, std::optional<uint64_t>& length) {
    length.reset();
    constexpr uint64_t kLimit = static_cast<uint64_t>(INT64_MAX);
    for (const std::string& field : headers.GetAll("Content-Length")) {
        // Digits only: no sign, no list, no trailing text; the length must fit a signed file offset.
        if (field.empty()) return false;
        uint64_t value = 0;
        for (char c : field) {
            if (c < '0' || c > '9') return false;
            const uint64_t digit = static_cast<uint64_t>(c - '0');
            // Tests before multiplying, so value never passes the limit 9223372036854775807. After
            // 922337203685477580 a digit 7 is accepted and gives exactly the limit, while 8 is
            // refused.
            if (value > (kLimit - digit) / 10) return false;
            value = value * 10 + digit;
        }
        // Repeated fields are accepted as long as their numbers agree; "5" and "05" do.
        if (length && *length != value) return false;
        length = value;
    }
    return true;
}

void HeaderList::Set(const std::string& name, const std::string& value) {
    bool found = false;
    for (auto it = fields_.begin(); it != fields_.end();) {
        if (!EqualsIgnoreCase(it->first, name)) {
            ++it;
        } else if (!found) {
            // Only the value changes; the field keeps the spelling of its name. Setting "a" to 9
            // in A:1, B:2, a:3 gives A:9, B:2.
            it->second = value;
            found = true;
            ++it;
        } else {
            it = fields_.erase(it);
        }
    }
    if (!found) Add(name, value);
}

// The name must not refer to a string inside this list, because erasing moves the fields while the
// name is still being compared.
void HeaderList::Remove(const std::string& name) {
    std::erase_if(fields_, [&](const Field& field) { return EqualsIgnoreCase(field.first, name); });
}

bool HeaderList::Has(const std::string& name) const {
    return std::any_of(fields_.begin(), fields_.end(),
                       [&](const Field& field) { return EqualsIgnoreCase(field.first, name); });
}

std::string HeaderList::Get(const std::string& name) const {
    for (const Field& field : fields_) {
        if (EqualsIgnoreCase(field.first, name)) return field.second;
    }
    // An absent field and one with an empty value look alike here; Has() tells them apart.
    return {};
}

std::vector<std::string> HeaderList::GetAll(const std::string& name) const {
    std::vector<std::string> values;
    for (const Field& field : fields_) {
        if (EqualsIgnoreCase(field.first, name)) values.push_back(field.second);
    }
    return values;
}

AuthScheme AuthSchemeFromChallenge(const std::string& challenge) {
    size_t begin = challenge.find_first_not_of(" \t");
    if (begin == std::string::npos) return kAuthNone;
    // A comma ends the word as well, so "NTLM, Basic" yields NTLM only. Further schemes are found
    // when they come in fields of their own.
    size_t end = challenge.find_first_of(" \t,", begin);
    std::string word = challenge.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (EqualsIgnoreCase(word, "Basic")) return kAuthBasic;
    if (EqualsIgnoreCase(word, "Digest")) return kAuthDigest;
    if (EqualsIgnoreCase(word, "NTLM")) return kAuthNtlm;
    if (EqualsIgnoreCase(word, "Negotiate")) return kAuthNegotiate;
    return kAuthNone;
}

const char* AuthSchemeName(AuthScheme scheme) {
    switch (scheme) {
        case kAuthBasic:
            return "Basic";
        case kAuthDigest:
            return "Digest";
        case kAuthNtlm:
            return "NTLM";
        case kAuthNegotiate:
            return "Negotiate";
        // kAuthNone and combinations of several bits have no single name and give an empty text.
        default:
            return "";
    }
}

}  // namespace lumaris::platform::http
