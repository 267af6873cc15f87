#include "outputs.h"

#include "frontend/signals.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quon_cli {

PendingFile::PendingFile(std::string final_path) : final_(std::move(final_path)) {
    if (!file_.open(final_)) error_ = std::strerror(file_.error());
}

bool PendingFile::commit() {
    if (file_.commit()) return true;
    error_ = std::strerror(file_.error());
    return false;
}

PendingFile* OutputSet::add(const std::string& final_path) {
    auto f = std::make_unique<PendingFile>(final_path);
    if (!f->ok()) {
        error_ = f->error();
        failed_ = final_path;
        return nullptr;
    }
    files_.push_back(std::move(f));
    return files_.back().get();
}

bool OutputSet::commit() {
    std::vector<quon::AtomicFile*> files;
    for (auto& f : files_) files.push_back(&f->file());
    if (quon::commit_in_order(files)) return true;
    for (auto& f : files_)
        if (f->file().error() != 0) {
            error_ = std::strerror(f->file().error());
            failed_ = f->final_path();
            return false;
        }
    error_ = "the outputs could not be renamed into place";
    return false;
}

void OutputSet::abandon() {
    for (auto& f : files_) f->abandon();
}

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
