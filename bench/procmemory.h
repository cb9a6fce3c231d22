// Memory figures of a process as Linux reports them in /proc/<pid>/status,
// shared by the benchmarks that measure peak memory growth.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <sys/types.h>
#include <unistd.h>

namespace lumobench {

// The value of a field such as "VmRSS:" or "VmHWM:" in KiB; 0 when unknown.
inline long statusKib(pid_t pid, const char *field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + std::strlen(field));
    }
    return 0;
}

inline long ownStatusKib(const char *field)
{
    return statusKib(getpid(), field);
}

// Starts the peak (VmHWM) afresh at the current resident size, so that a
// measurement sees only its own growth.
inline void resetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

} // namespace lumobench
