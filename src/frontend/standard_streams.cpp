#include "quon/frontend/standard_streams.h"

#include "quon/frontend/signals.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <cstring>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace quon {

namespace {

const char* const log_file_name = "quonLibrary.xlog";

std::mutex failure_lock;
std::optional<WriteFailure> first_failure;

void record_failure(const char* name, int error) {
    {
        const std::lock_guard<std::mutex> hold(failure_lock);
        if (!first_failure) first_failure = WriteFailure{name, error != 0 ? error : EIO};
    }
    request_stop();
}

// Writes text, flushed when it ends a line; the first failure is recorded and ends the writes
// to that stream.
void write_checked(std::FILE* stream, std::string_view text, bool& failed, const char* name) {
    if (failed) return;
    errno = 0;
    bool ok = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    if (ok && !text.empty() && text.back() == '\n') ok = std::fflush(stream) == 0;
    if (ok) return;
    failed = true;
    record_failure(name, errno);
}

bool standard_output_failed = false; // guarded by the stdio lock of stdout

} // namespace

void secure_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is fd, the ones below being open.
        const int held = ::open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY);
        if (held != fd) std::_Exit(127);
    }
}

void write_standard_output(std::string_view text) {
    flockfile(stdout);
    write_checked(stdout, text, standard_output_failed, "standard output");
    funlockfile(stdout);
}

Sinks standard_sinks() {
    Sinks s;
    s.out = [](std::string_view text) { write_standard_output(text); };
    s.err = [](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    };
    return s;
}

std::optional<WriteFailure> first_write_failure() {
    const std::lock_guard<std::mutex> hold(failure_lock);
    return first_failure;
}

void report_write_failure(Context& context, const WriteFailure& failure) {
    report_error_line(context,
                      "could not write " + failure.name + ": " + std::strerror(failure.error));
}

LogFile::~LogFile() {
    close();
}

void LogFile::open(Context& context, int mode) {
    context.log_mode = mode;
    if (mode <= 1) return;
    file_ = std::fopen(log_file_name, "w");
    if (file_ == nullptr) {
        std::fputs("WARNING: could not open log file.\n", stderr);
        std::fflush(stderr);
        return;
    }
    context.sinks.log_file = [this](std::string_view text) {
        if (file_ != nullptr) write_checked(file_, text, failed_, log_file_name);
    };
}

bool LogFile::flush() {
    if (file_ == nullptr || failed_) return !failed_;
    errno = 0;
    if (std::fflush(file_) != 0 || std::ferror(file_) != 0) {
        failed_ = true;
        record_failure(log_file_name, errno);
    }
    return !failed_;
}

void LogFile::close() {
    if (file_ == nullptr) return;
    flush();
    std::fclose(file_);
    file_ = nullptr;
}

bool standard_error_is_terminal() {
    return isatty(STDERR_FILENO) != 0;
}

namespace {

using Clock = std::chrono::steady_clock;

struct Progress {
    bool drawn = false;    // the line is on the screen
    bool finished = false; // and ended
    Clock::time_point start, drawn_at;
};

constexpr int progress_every = 256;      // steps between looks at the clock
constexpr double progress_redraw = 0.25; // s between redraws

void draw(Progress& p, int done, int planned, Clock::time_point now) {
    const double elapsed = std::chrono::duration<double>(now - p.start).count();
    std::fprintf(stderr, "\r%d of %d steps, %.1f s", done, planned, elapsed);
    std::fflush(stderr);
    p.drawn = true;
    p.drawn_at = now;
}

// The last state, and the line ended, so that whatever follows starts on a line of its own.
void end_line(Progress& p, int done, int planned) {
    if (!p.drawn || p.finished) return;
    draw(p, done, planned, Clock::now());
    std::fputc('\n', stderr);
    std::fflush(stderr);
    p.finished = true;
}

} // namespace

Observer terminal_progress() {
    auto p = std::make_shared<Progress>();
    Observer o;
    o.every_steps = progress_every;
    o.on_start = [p](const Run&) { p->start = Clock::now(); };
    o.on_output = [p](const Run& run) {
        const int done = run.completed_steps();
        if (done % progress_every == 0) {
            const auto now = Clock::now();
            if (!p->drawn ||
                std::chrono::duration<double>(now - p->drawn_at).count() >= progress_redraw)
                draw(*p, done, run.planned_steps(), now);
        }
        if (done == run.planned_steps()) end_line(*p, done, run.planned_steps());
    };
    // A run stopped early ends the line here.
    o.on_finish = [p](const Run& run, const Balance&) {
        end_line(*p, run.completed_steps(), run.planned_steps());
    };
    return o;
}

} // namespace quon
