#include "app/Commands.h"

#include <cstdio>

namespace zb::app {

void WriteOut(std::string_view text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
    throw std::runtime_error("Could not write to the standard output");
}

void RunCommand(TCommandContext& context, const std::function<int()>& body) {
  try {
    const int exitCode = body();
    if (std::fflush(stdout) != 0) throw std::runtime_error("Could not write to the standard output");
    context.ExitCode = exitCode;
  } catch (const ECommandFailed& failure) {
    std::fflush(stdout);
    if (failure.Report() != ECommandFailed::TReport::Silent)
      std::fprintf(stderr, "%s%s\n",
                   failure.Report() == ECommandFailed::TReport::Prefixed ? "zenorbiscape: " : "",
                   failure.what());
    context.ExitCode = failure.ExitCode();
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "zenorbiscape: %s\n", e.what());
    context.ExitCode = 1;
  }
}

}  // namespace zb::app
