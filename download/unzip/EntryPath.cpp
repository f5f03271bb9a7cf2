/*
 * Judges entry names and link targets purely as text: Pieces cuts them at "/", and both public
 * functions walk the pieces without looking at the file system.
 */
#include "download/unzip/EntryPath.h"

namespace orvex::unzip {
namespace {

std::vector<std::string> Pieces(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    // The <= yields a last piece after a trailing slash: "a/" gives "a" and "".
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

}  // namespace

bool SplitEntryName(const std::string& name, std::vector<std::string>& components) {
    components.clear();
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return false;
    for (std::string& piece : Pieces(name)) {
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            // Leaves nothing of a refused name for the caller to use.
            components.clear();
            return false;
        }
        components.push_back(std::move(piece));
    }
    // A name such as "./" succeeds with no components.
    return true;
}

bool IsLinkTargetInside(const std::string& target, size_t depth) {
    if (target.empty() || target.front() == '/' || target.find('\0') != std::string::npos) return false;
    size_t ups = 0;
    bool named = false;
    for (const std::string& piece : Pieces(target)) {
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            if (named) return false;
            // With depth 1, "../x" passes and "../../x" is refused.
            if (++ups > depth) return false;
        } else {
            named = true;
        }
    }
    return true;
}

}  // namespace orvex::unzip
