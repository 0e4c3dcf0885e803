#include "relay/process_stats.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace zeq::relay {

bool read_process_stats(ProcessStats& out) {
    out = ProcessStats();
    std::ifstream stat("/proc/self/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return false;
    }
    // The command name (field 2) is in parentheses and may hold spaces: the
    // fields after it start behind the last ')'. utime and stime are fields
    // 14 and 15, the 12th and 13th after it.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
        if (i == 12) {
            utime = std::strtoull(field.c_str(), nullptr, 10);
        } else if (i == 13) {
            stime = std::strtoull(field.c_str(), nullptr, 10);
        }
    }
    const long ticks = ::sysconf(_SC_CLK_TCK);
    std::ifstream statm("/proc/self/statm");
    unsigned long long size_pages = 0;
    unsigned long long resident_pages = 0;
    const long page = ::sysconf(_SC_PAGESIZE);
    if (!fields || ticks <= 0 || page <= 0 || !(statm >> size_pages >> resident_pages)) {
        return false;
    }
    out.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(ticks);
    out.resident_bytes = resident_pages * static_cast<uint64_t>(page);
    return true;
}

}  // namespace zeq::relay
