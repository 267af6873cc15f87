#include "outputs.h"

#include "quon/frontend/signals.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace quon_cli {

void finish_interrupted(int completed, int planned) {
    std::cout.flush();
    std::cerr << "quon: interrupted at step " << completed << " of " << planned << "\n";
    std::cerr.flush();
    quon::die_by_stop_signal();
}

int run_report_tool(const std::string& base) {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::vector<std::filesystem::path> candidates;
    if (!ec) candidates.push_back(self.parent_path() / "quon-report");
    candidates.push_back(std::filesystem::path(QUON_TOOLS_DIR) / "quon-report");
    for (const auto& tool : candidates) {
        if (access(tool.c_str(), X_OK) != 0) continue;
        std::string program = tool.string();
        std::vector<char*> argv = {program.data(), const_cast<char*>(base.c_str()), nullptr};
        std::cout.flush();
        pid_t pid = 0;
        if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) break;
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
        std::cerr << "quon: error: the report of " << base << " could not be written\n";
        return WIFEXITED(status) && WEXITSTATUS(status) == 2 ? 2 : 1;
    }
    std::cerr << "quon: error: quon-report is not installed beside quon; the run's files are "
                 "written\n";
    return 1;
}

} // namespace quon_cli
