#include "outputs.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quon_cli {

namespace {

// Temporaries a signal handler may have to remove: fixed slots, no allocation in the handler.
constexpr int kSlots = 32;
constexpr std::size_t kPathMax = 4096;
char slot_path[kSlots][kPathMax];
std::atomic<bool> slot_used[kSlots];

int register_temporary(const std::string& path) {
    if (path.size() >= kPathMax) return -1;
    for (int i = 0; i < kSlots; ++i) {
        bool expected = false;
        if (slot_used[i].load() || !slot_used[i].compare_exchange_strong(expected, true)) continue;
        std::memcpy(slot_path[i], path.c_str(), path.size() + 1);
        return i;
    }
    return -1;
}

void release_temporary(const std::string& path) {
    for (int i = 0; i < kSlots; ++i)
        if (slot_used[i].load() && path == slot_path[i]) slot_used[i].store(false);
}

void remove_temporaries() {
    for (int i = 0; i < kSlots; ++i)
        if (slot_used[i].load()) unlink(slot_path[i]);
}

std::atomic<bool> stop{false};
volatile std::sig_atomic_t stop_signal = 0;

void on_signal(int signal) {
    if (stop.load()) {
        // A second signal: no waiting for the step to end.
        remove_temporaries();
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    stop_signal = signal;
    stop.store(true);
}

std::string temporary_for(const std::string& final_path) {
    static int counter = 0;
    const std::filesystem::path p(final_path);
    const std::string name = "." + p.filename().string() + ".tmp." + std::to_string(getpid()) +
                             "." + std::to_string(++counter);
    return (p.parent_path() / name).string();
}

} // namespace

PendingFile::PendingFile(std::string final_path) : final_(std::move(final_path)) {
    // Written through a link to its target, so the link stays a link.
    std::error_code ec;
    std::filesystem::path target = final_;
    if (std::filesystem::is_symlink(target, ec)) {
        const std::filesystem::path to = std::filesystem::read_symlink(target, ec);
        if (!ec) target = to.is_absolute() ? to : target.parent_path() / to;
    }
    // An existing file that cannot be written is refused, not replaced.
    if (access(target.c_str(), F_OK) == 0 && access(target.c_str(), W_OK) != 0) {
        error_ = std::strerror(errno);
        return;
    }
    final_ = target.string();
    temporary_ = temporary_for(final_);
    if (register_temporary(temporary_) < 0) {
        error_ = "too many open outputs";
        return;
    }
    stream_.open(temporary_, std::ios::binary | std::ios::trunc);
    if (!stream_) {
        error_ = std::strerror(errno);
        release_temporary(temporary_);
        temporary_.clear();
    }
}

PendingFile::~PendingFile() {
    abandon();
}

void PendingFile::close_stream() {
    if (stream_.is_open()) stream_.close();
}

bool PendingFile::commit() {
    if (done_) return true;
    if (stream_.is_open()) {
        stream_.flush();
        stream_.close();
    }
    if (stream_.fail()) {
        error_ = "a write failed";
        return false;
    }
    if (std::rename(temporary_.c_str(), final_.c_str()) != 0) {
        error_ = std::strerror(errno);
        return false;
    }
    release_temporary(temporary_);
    done_ = true;
    return true;
}

void PendingFile::abandon() {
    if (done_ || temporary_.empty()) return;
    if (stream_.is_open()) stream_.close();
    std::remove(temporary_.c_str());
    release_temporary(temporary_);
    done_ = true;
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
    for (auto& f : files_) {
        if (!f->commit()) {
            error_ = f->error();
            failed_ = f->final_path();
            return false;
        }
    }
    return true;
}

void OutputSet::abandon() {
    for (auto& f : files_) f->abandon();
}

void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN); // a closed pipe is a write error, not a death
}

const std::atomic<bool>* stop_flag() {
    return &stop;
}

bool stop_requested() {
    return stop.load();
}

void finish_interrupted(int completed, int planned) {
    remove_temporaries();
    std::cerr << "quon: interrupted at step " << completed << " of " << planned << "\n";
    std::cerr.flush();
    std::cout.flush();
    const int signal = stop_signal != 0 ? static_cast<int>(stop_signal) : SIGTERM;
    std::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(signal);
    std::_Exit(128 + signal);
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
