// A run's output files written under temporary names beside their final ones and renamed into
// place together, in the order they were added; the stop signals; the report tool.
#pragma once

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace quon_cli {

class PendingFile {
  public:
    explicit PendingFile(std::string final_path);
    ~PendingFile();
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& final_path() const { return final_; }
    const std::string& temporary() const { return temporary_; }
    std::ostream& stream() { return stream_; }
    // For writers that create the file by its name themselves.
    void close_stream();
    bool commit();
    void abandon();

  private:
    std::string final_, temporary_, error_;
    std::ofstream stream_;
    bool done_ = false;
};

class OutputSet {
  public:
    // Null when the file cannot be made; error() says why.
    PendingFile* add(const std::string& final_path);
    bool commit();
    void abandon();
    const std::string& error() const { return error_; }
    const std::string& failed_path() const { return failed_; }

  private:
    std::vector<std::unique_ptr<PendingFile>> files_;
    std::string error_, failed_;
};

// SIGINT and SIGTERM stop the run at the next step boundary; a second one ends it at once.
void install_stop_handlers();
const std::atomic<bool>* stop_flag();
bool stop_requested();
// Removes the temporaries, says where the run stopped, and dies by the signal that stopped it.
[[noreturn]] void finish_interrupted(int completed, int planned);

// tools/quon-report on the outputs BASE.*; its exit code.
int run_report_tool(const std::string& base);

} // namespace quon_cli
