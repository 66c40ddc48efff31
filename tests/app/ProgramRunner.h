#pragma once

#include <string>
#include <vector>

namespace zb::testing {

// The outcome of one run of the zenorbiscape executable.
struct TProgramResult {
  int ExitCode = -1;
  std::string Out;
  std::string Err;
};

// Runs the built executable with the given arguments (no shell is involved) and
// feeds `input` to its standard input. Throws std::runtime_error when it cannot start.
TProgramResult RunProgram(const std::vector<std::string>& args, const std::string& input = "");

}  // namespace zb::testing
