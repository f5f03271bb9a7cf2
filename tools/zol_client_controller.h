#pragma once
// zol_client controller: a sign-in controller driven by commands on standard input.
#include <string>
#include <vector>

int RunControllerDriver(const std::vector<std::string>& args);
