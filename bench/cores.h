// The cores a figure was measured on, printed beside it: a figure from a
// 15-core machine says little about one with 2. The count is the process's
// affinity mask (what `taskset -c 0,1` leaves it), not the machine's online
// processors, which std::thread::hardware_concurrency() reports whatever
// the mask is. The load average goes with it: other work on the same cores
// weighs on every figure alike.
#pragma once

#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace lumobench {

// The processors pid (0: this process) may run on; 0 when unknown.
inline int usableCores(pid_t pid = 0)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(pid, sizeof set, &set) != 0)
        return 0;
    return CPU_COUNT(&set);
}

inline int onlineCores()
{
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? int(online) : 0;
}

// "cores: 2 (of 15 online)".
inline std::string coresNote(pid_t pid = 0)
{
    return "cores: " + std::to_string(usableCores(pid)) + " (of " + std::to_string(onlineCores())
        + " online)";
}

// "load 3.96 3.82 3.10": the 1, 5 and 15 minute load averages.
inline std::string loadNote()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    if (!(file >> one >> five >> fifteen))
        return "load ?";
    return "load " + one + " " + five + " " + fifteen;
}

} // namespace lumobench
