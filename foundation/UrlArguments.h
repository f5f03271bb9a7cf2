#pragma once
// Key/value pairs from argument and URL texts, and query building. Nothing is URL-encoded, and
// the only escape decoded is "%20" in ParseArguments.
#include <map>
#include <string>

namespace OOBEUtils {

// "key=value" at the first "="; the key may be empty, the value may hold further "=". False for an
// empty text or one without "="; the outs are written only on success.
bool SplitKeyValue(const std::string& text, std::string& key, std::string& value);

// Reads the pairs of a redirect URL or argument text into out (first occurrence wins; entries
// already in out stay). The text is cut 8 characters after the prefix's first occurrence (or
// after its start when the prefix is empty), then to what follows the first "?". False when
// nothing is left to read.
bool ParseArguments(const std::string& text, const std::string& prefix,
                    std::map<std::string, std::string>& out);

// Appends the parameters in key order to the URL's query, in front of its "#" fragment.
std::string AppendQueryParameters(const std::string& url,
                                  const std::map<std::string, std::string>& parameters);

}  // namespace OOBEUtils
