// Results files that appear complete or not at all: each is written to a temporary file beside
// its final name and renamed over it only after its last byte is written, flushed and synced.
// A file that is not committed (a FATAL unwinding, a failed write, a stop signal) is removed,
// and the file it would have replaced stays as it was.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace quon {

class AtomicFile {
  public:
    AtomicFile();
    ~AtomicFile(); // abandons a file that was not committed
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Checks that final_path can be written where it stands and creates the temporary file
    // ".NAME.tmp.XXXXXX" beside its target, with the mode any new file gets (0666 less the
    // umask). A symbolic link is followed to its target (a dangling one too) and stays a link;
    // an existing regular file must open for writing; a directory is refused; an existing
    // device or pipe is written directly, without a temporary file. False, with error() set and
    // nothing created, when the file cannot be written.
    bool open(const std::string& final_path);

    // The stream onto the temporary file. Every write is checked; the first failure is kept
    // and makes commit() fail.
    std::ostream& stream();

    // The path to write for a writer that creates its file by name (netCDF): the temporary
    // file, which it may truncate or replace; the target itself when that is written directly.
    // Such a writer leaves stream() unused. Empty when not open.
    const std::string& write_path() const { return write_path_; }

    // commit_in_order({this}).
    bool commit();

    // Removes the temporary file; the target is left as it was.
    void abandon();

    bool is_open() const { return open_; }
    bool direct() const { return open_ && write_path_ == target_; } // no temporary file
    int error() const { return error_; } // errno of the last failure, 0 after a success
    const std::string& target() const { return target_; } // the path written through to

    struct Buffer;

  private:
    friend bool commit_in_order(const std::vector<AtomicFile*>& files);
    bool finish_writing(); // flush, sync and close; false with error_ set
    void forget();         // the temporary no longer ours: registry slot released

    std::unique_ptr<Buffer> buffer_;
    std::unique_ptr<std::ostream> stream_;
    std::string target_;
    std::string write_path_;
    int slot_ = -1; // registry slot of the temporary file
    int error_ = 0;
    bool open_ = false;
};

// Commits several files of one run in the order given. First every file is flushed, synced and
// closed; only when all of them are is each renamed over its target, in order, with SIGINT and
// SIGTERM held off, so that a failed write or a second stop signal never leaves some of them
// new and some old. False on the first failure: that file has error() set, every file not yet
// renamed is abandoned (its target left as it was), and files already renamed stay (only a
// failing rename, after every write succeeded, can leave them so).
bool commit_in_order(const std::vector<AtomicFile*>& files);

// Unlinks the temporary file of every AtomicFile of the process that is open. Async-signal-safe:
// a signal handler may call it at any moment.
void remove_live_temporaries() noexcept;

} // namespace quon
