#include "frontend/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <streambuf>
#include <sys/stat.h>
#include <unistd.h>

namespace quon {

// The stream's buffer over the file descriptor: every write is checked and the first failure
// kept, after which the stream is bad and writes nothing more.
struct AtomicFile::Buffer : std::streambuf {
    int fd = -1;
    int error = 0;
    char data[8192];

    Buffer() { reset(-1); }

    void reset(int descriptor) {
        fd = descriptor;
        error = 0;
        setp(data, data + sizeof data);
    }

    bool drain() {
        const char* at = pbase();
        std::size_t left = static_cast<std::size_t>(pptr() - pbase());
        while (left > 0 && error == 0) {
            const ssize_t n = ::write(fd, at, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = n < 0 ? errno : EIO;
                break;
            }
            at += n;
            left -= static_cast<std::size_t>(n);
        }
        setp(data, data + sizeof data);
        return error == 0;
    }

    int_type overflow(int_type c) override {
        if (!drain()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

    int sync() override { return drain() ? 0 : -1; }
};

namespace {

// Live temporary paths, for a signal handler to unlink: fixed storage, no allocation there.
// Four results files per case of a few cases on threads fit.
constexpr int slot_count = 64;
constexpr std::size_t path_bytes = 4096; // PATH_MAX: a longer path fails in the kernel anyway
constexpr int link_hops = 40;            // the kernel's own limit before ELOOP
constexpr std::size_t name_max = 255;
constexpr std::size_t temporary_extra = 1 + 5 + 6; // ".", ".tmp.", six random characters

enum SlotState : int { slot_free, slot_claimed, slot_live };

// Every member initialized, so the slots are constant-initialized (zero pages): a constructor
// run at start-up would touch one page a slot.
struct Slot {
    std::atomic<int> state{slot_free};
    char path[path_bytes] = {};
};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads the slot states");
Slot slots[slot_count];

int registry_add(const std::string& path) {
    if (path.size() >= path_bytes) return -1;
    for (int i = 0; i < slot_count; ++i) {
        int expected = slot_free;
        if (!slots[i].state.compare_exchange_strong(expected, slot_claimed)) continue;
        std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
        slots[i].state.store(slot_live, std::memory_order_release);
        return i;
    }
    return -1;
}

void registry_remove(int slot) {
    if (slot >= 0) slots[slot].state.store(slot_free, std::memory_order_release);
}

// SIGINT and SIGTERM held off on this thread while the object lives.
struct StopSignalsHeld {
    sigset_t saved;
    StopSignalsHeld() {
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stops, &saved);
    }
    ~StopSignalsHeld() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
    StopSignalsHeld(const StopSignalsHeld&) = delete;
    StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;
};

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The path a write through path lands on: symbolic links followed, a dangling one included.
bool resolve_links(std::string path, std::string& resolved, int& error) {
    for (int hop = 0; hop < link_hops; ++hop) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            resolved = path;
            return true;
        }
        char target[path_bytes];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof target) {
            error = n < 0 ? errno : ENAMETOOLONG;
            return false;
        }
        const std::string link(target, static_cast<std::size_t>(n));
        path = link[0] == '/' ? link : directory_of(path) + link;
    }
    error = ELOOP;
    return false;
}

std::string random_suffix() {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t x =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(::getpid()) << 32) ^ (++counter * 0x9E3779B97F4A7C15ull);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    std::string s(6, 'X');
    for (char& c : s) {
        c = alphabet[x % 62];
        x /= 62;
    }
    return s;
}

// Creates and registers a temporary file beside target with the stop signals held off, so that
// a stop signal never finds it created but unregistered. The kernel applies the umask (and a
// default ACL) to 0666, as for any newly created file.
int create_temporary(const std::string& target, std::string& temporary, int& slot, int& error) {
    const std::string dir = directory_of(target);
    std::string base = target.substr(dir.size());
    if (base.size() + temporary_extra > name_max) base.resize(name_max - temporary_extra);
    StopSignalsHeld held;
    int fd = -1;
    error = EEXIST;
    for (int attempt = 0; attempt < 100 && fd < 0 && error == EEXIST; ++attempt) {
        temporary = dir + "." + base + ".tmp." + random_suffix();
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        error = fd < 0 ? errno : 0;
    }
    if (fd >= 0) {
        slot = registry_add(temporary);
        if (slot < 0) {
            ::close(fd);
            ::unlink(temporary.c_str());
            fd = -1;
            error = temporary.size() >= path_bytes ? ENAMETOOLONG : EMFILE;
        }
    }
    if (fd < 0) temporary.clear();
    return fd;
}

// Syncs what is at path now: the descriptor's file, or the file a writer by name put there in
// its place.
int sync_written(int fd, const std::string& path) {
    struct stat own, there;
    if (::stat(path.c_str(), &there) != 0) return errno;
    if (::fstat(fd, &own) == 0 && own.st_dev == there.st_dev && own.st_ino == there.st_ino)
        return ::fsync(fd) == 0 ? 0 : errno;
    const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (other < 0) return errno;
    const int err = ::fsync(other) == 0 ? 0 : errno;
    ::close(other);
    return err;
}

// Makes the rename itself durable; a directory that cannot be synced changes nothing here.
void sync_directory(const std::string& target) {
    const std::string dir = directory_of(target);
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

void remove_live_temporaries() noexcept {
    for (Slot& slot : slots)
        if (slot.state.load(std::memory_order_acquire) == slot_live) ::unlink(slot.path);
}

AtomicFile::AtomicFile() : buffer_(new Buffer), stream_(new std::ostream(buffer_.get())) {}

AtomicFile::~AtomicFile() {
    abandon();
}

bool AtomicFile::open(const std::string& final_path) {
    abandon();
    error_ = 0;
    std::string resolved;
    if (!resolve_links(final_path, resolved, error_)) return false;

    int fd = -1;
    std::string temporary;
    struct stat st;
    const bool exists = ::stat(resolved.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        error_ = EISDIR;
        return false;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or a pipe cannot be replaced: the run writes into it as before.
        fd = ::open(resolved.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) error_ = errno;
        temporary = resolved;
    } else {
        if (exists) {
            // The rename needs only the directory: the file itself must be writable too.
            const int probe = ::open(resolved.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
            if (probe < 0) {
                error_ = errno;
                return false;
            }
            ::close(probe);
        }
        fd = create_temporary(resolved, temporary, slot_, error_);
    }
    if (fd < 0) return false;

    buffer_->reset(fd);
    stream_.reset(new std::ostream(buffer_.get())); // a fresh format state for each file
    target_ = resolved;
    write_path_ = temporary;
    open_ = true;
    return true;
}

std::ostream& AtomicFile::stream() {
    return *stream_;
}

bool AtomicFile::finish_writing() {
    stream_->flush();
    int err = buffer_->error;
    if (err == 0 && !stream_->good()) err = EIO;
    const int fd = buffer_->fd;
    buffer_->fd = -1;
    if (err == 0 && !direct()) err = sync_written(fd, write_path_);
    // Linux closes the descriptor even when close reports EINTR; the data was synced above.
    if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
    error_ = err;
    return err == 0;
}

void AtomicFile::forget() {
    registry_remove(slot_);
    slot_ = -1;
    write_path_.clear();
    open_ = false;
}

bool AtomicFile::commit() {
    return commit_in_order({this});
}

void AtomicFile::abandon() {
    if (!open_) return;
    if (buffer_->fd >= 0) ::close(buffer_->fd);
    buffer_->fd = -1;
    if (!direct()) ::unlink(write_path_.c_str());
    forget();
}

bool commit_in_order(const std::vector<AtomicFile*>& files) {
    bool written = true;
    for (AtomicFile* f : files) {
        if (!f->open_) {
            f->error_ = EBADF;
            written = false;
        }
        if (!written) break;
        written = f->finish_writing();
        if (!written) break;
    }
    if (!written) {
        for (AtomicFile* f : files) f->abandon();
        return false;
    }
    StopSignalsHeld held;
    bool renamed = true;
    for (AtomicFile* f : files) {
        if (!renamed) {
            f->abandon();
            continue;
        }
        if (!f->direct()) {
            if (::rename(f->write_path_.c_str(), f->target_.c_str()) != 0) {
                f->error_ = errno;
                renamed = false;
                f->abandon();
                continue;
            }
            sync_directory(f->target_);
        }
        f->forget();
    }
    return renamed;
}

} // namespace quon
