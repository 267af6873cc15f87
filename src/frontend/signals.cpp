#include "quon/frontend/signals.h"

#include "quon/files.h"

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <unistd.h>

namespace quon {

namespace {

// A closed terminal or a dropped session (SIGHUP) stops a run as a scheduler's SIGTERM does.
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<bool> stop_set{false};
std::atomic<int> stop_signal_number{0};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler sets the flag");
static_assert(std::atomic<int>::is_always_lock_free, "the handler sets the signal");

// Async-signal-safe: the default action restored and the signal delivered unblocked.
[[noreturn]] void die_by(int sig) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(sig, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    _exit(128 + sig); // only if the signal was ignored after all
}

extern "C" void on_stop_signal(int sig) {
    const int saved = errno;
    if (stop_signal_number.load() != 0) {
        remove_live_temporaries();
        die_by(sig);
    }
    stop_signal_number.store(sig);
    stop_set.store(true);
    errno = saved;
}

} // namespace

void install_stop_handlers() {
    struct sigaction stop {};
    stop.sa_handler = on_stop_signal;
    // Each handler holds the others off, so that two arriving together count in turn.
    sigemptyset(&stop.sa_mask);
    for (const int sig : stop_signals) sigaddset(&stop.sa_mask, sig);
    stop.sa_flags = SA_RESTART;
    for (const int sig : stop_signals) sigaction(sig, &stop, nullptr);

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

const std::atomic<bool>* stop_flag() {
    return &stop_set;
}

bool stop_requested() {
    return stop_set.load(std::memory_order_relaxed);
}

void request_stop() {
    stop_set.store(true);
}

int stop_signal() {
    return stop_signal_number.load();
}

void die_by_stop_signal() {
    remove_live_temporaries();
    const int sig = stop_signal();
    die_by(sig != 0 ? sig : SIGTERM);
}

} // namespace quon
