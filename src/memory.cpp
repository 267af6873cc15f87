// The memory this process may still take, from the kernel's own accounts, and the refusal of
// a run that would need more.
#include "quon/memory.h"

#include "quon/error.h"
#include "quon/run.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

namespace quon {

namespace {

// A number of bytes read from a file of one value ("max" there is no limit).
bool read_bytes(const std::string& path, std::uint64_t& bytes) {
    std::ifstream in(path);
    std::string word;
    if (!(in >> word) || word == "max") return false;
    try {
        bytes = std::stoull(word);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool mem_available(std::uint64_t& bytes) {
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    while (in >> key >> kib) {
        std::getline(in, unit);
        if (key == "MemAvailable:") {
            bytes = kib * 1024;
            return true;
        }
    }
    return false;
}

// cgroup v2: the least room that memory.max less memory.current leaves on the way up from
// this process's group; v1: memory.limit_in_bytes less memory.usage_in_bytes.
bool cgroup_room(std::uint64_t& bytes) {
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    bool found = false;
    std::uint64_t least = UINT64_MAX;
    while (std::getline(groups, line)) {
        const auto first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string group = line.substr(second + 1);
        const bool v2 = controllers.empty();
        if (!v2 && controllers.find("memory") == std::string::npos) continue;
        const std::string root = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
        for (;;) {
            std::uint64_t limit = 0, used = 0;
            const std::string at = root + (group == "/" ? "" : group);
            const bool limited = v2 ? read_bytes(at + "/memory.max", limit)
                                    : read_bytes(at + "/memory.limit_in_bytes", limit);
            if (limited && limit < (UINT64_MAX >> 2)) {
                if (!(v2 ? read_bytes(at + "/memory.current", used)
                         : read_bytes(at + "/memory.usage_in_bytes", used)))
                    used = 0;
                const std::uint64_t room = limit > used ? limit - used : 0;
                if (room < least) least = room;
                found = true;
            }
            if (group.empty() || group == "/") break;
            const auto slash = group.rfind('/');
            group = slash == 0 || slash == std::string::npos ? "/" : group.substr(0, slash);
        }
    }
    if (found) bytes = least;
    return found;
}

bool address_space_room(std::uint64_t& bytes) {
    struct rlimit r;
    if (getrlimit(RLIMIT_AS, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return false;
    std::uint64_t pages = 0;
    std::ifstream statm("/proc/self/statm");
    statm >> pages;
    const std::uint64_t mapped = pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    bytes = r.rlim_cur > mapped ? r.rlim_cur - mapped : 0;
    return true;
}

} // namespace

std::string gigabytes(std::uint64_t bytes) {
    char text[32];
    if (bytes >= 100000000)
        std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
    else
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

MemoryRoom memory_room() {
    MemoryRoom room;
    std::string parts;
    std::uint64_t b = 0;
    const auto take = [&](bool known, const char* name, const char* none) {
        if (!parts.empty()) parts += ", ";
        parts += known ? std::string(name) + " " + gigabytes(b) : std::string(none);
        if (known && b < room.bytes) room.bytes = b;
    };
    take(mem_available(b), "MemAvailable", "no MemAvailable");
    take(cgroup_room(b), "left below the cgroup's memory.max", "no cgroup limit");
    take(address_space_room(b), "left below RLIMIT_AS", "no RLIMIT_AS");
    room.said = (room.bytes == UINT64_MAX ? std::string("no limit known") : gigabytes(room.bytes)) +
                " (" + parts + ")";
    return room;
}

void check_memory(const Inputs& inputs, bool compact, int runs_at_once, const std::string& what) {
    const std::uint64_t one = estimate_memory_bytes(inputs, compact);
    const std::uint64_t all = one * static_cast<std::uint64_t>(runs_at_once > 0 ? runs_at_once : 1);
    // A few megabytes fit anywhere; the kernel's accounts are read only for what may not.
    if (all < (64u << 20)) return;
    const MemoryRoom room = memory_room();
    if (all <= room.bytes) return;
    std::string text = what + " needs about " + gigabytes(one) + " for the run's arrays";
    if (runs_at_once > 1)
        text += ", " + gigabytes(all) + " for " + std::to_string(runs_at_once) + " at once";
    text += "; this process may take " + room.said + "; use fewer bins";
    if (runs_at_once > 1) text += " or fewer at once (--jobs)";
    throw Error(ErrorKind::refused, text, "", 0, "memory");
}

} // namespace quon
