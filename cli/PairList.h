#pragma once

// `vilkkula-cli pairs`: the peers this program remembers, one a line (name,
// tab, the address it was last met at), or `--forget NAME` to forget one.

#include "CommandLine.h"
#include "Console.h"

namespace vilkkula::cli {

int RunPairs(const PairsOptions& options, Console& console);

}  // namespace vilkkula::cli
