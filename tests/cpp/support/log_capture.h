// One capturing log sink for the whole test binary: a sink can be installed only once per process.
#pragma once

#include <string>
#include <vector>

#include "zembrel/types/log.h"

namespace zembrel::testing {

struct CapturedEvent {
  std::string target;
  LogLevel level;
  // Fields as rendered for the bridge: "message name=value ...".
  std::string text;
  std::vector<std::pair<std::string, std::string>> fields;
};

// Installs the shared sink on first use and forgets everything captured so far.
void clear_captured_events();
// Events captured since the last clear, optionally only those of `target`.
std::vector<CapturedEvent> captured_events(std::string_view target = {});

}  // namespace zembrel::testing
