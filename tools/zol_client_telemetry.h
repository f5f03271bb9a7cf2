#pragma once
// zol_client telemetry: submit calls read from standard input, the events printed as JSON.
#include <string>
#include <vector>

int ZolClientTelemetry(const std::vector<std::string>& args);
