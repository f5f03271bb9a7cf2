#pragma once
// Rules for names and link targets taken from an archive, so that nothing lands outside the
// destination folder.
#include <cstddef>
#include <string>
#include <vector>

namespace orvex::unzip {

// Splits an entry name ("/" separators) into its components, dropping empty and "." ones. False
// for an absolute name, a ".." component or a NUL byte.
bool SplitEntryName(const std::string& name, std::vector<std::string>& components);

// True when a symbolic link placed `depth` folders below the destination, pointing at `target`,
// stays inside the destination: the target is relative, holds no NUL, and its ".." components all
// lead the target and number at most `depth` (a ".." after a name could climb out through another
// link, so it is refused).
bool IsLinkTargetInside(const std::string& target, size_t depth);

}  // namespace orvex::unzip
