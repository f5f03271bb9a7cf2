#pragma once
// zol_client lib: the sign-in library's public operations in one process.
#include <string>
#include <vector>

int RunLibCommand(const std::vector<std::string>& args);
