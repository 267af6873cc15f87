// The end of an interrupted command and the report tool.
#pragma once

#include <string>

namespace quon_cli {

// Says where the run stopped and dies by the signal that stopped it (its temporaries removed).
[[noreturn]] void finish_interrupted(int completed, int planned);

// tools/quon-report on the outputs BASE.*; its exit code.
int run_report_tool(const std::string& base);

} // namespace quon_cli
