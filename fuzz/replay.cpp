// Replays fuzz inputs through a target's LLVMFuzzerTestOneInput without
// libFuzzer, so every build (gcc included) runs the committed corpus.
//
//   replay_<target> [--repeat N] [--leak-limit BYTES] FILE|DIR...
//
// Each input runs in a child process of its own under a CPU-time and an
// address-space limit, so an input that hangs or blows up memory fails
// instead of taking the machine with it; a crash, an abort or a sanitizer
// report fails it too. The limits are a backstop against work without end,
// never a measure of speed: they sit minutes above what any input needs on
// a slow, loaded machine under the sanitizers, so no verdict depends on the
// machine. That an input costs bounded work is checked by counting it (the
// scan budgets' counts and the written size, in tst_pdf), not here. With
// --repeat, the child runs the input once to warm caches,
// then N more times, and fails when the heap in use grew by more than the
// leak limit (default 1 MiB) over those N runs: a parser that leaks per
// input shows up here without a sanitizer.
//
// The exit status is 0 when every input passed, 1 otherwise.
#include <dirent.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

#if defined(__SANITIZE_ADDRESS__)
#define LUMO_REPLAY_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUMO_REPLAY_ASAN 1
#endif
#endif

namespace {

#ifdef LUMO_REPLAY_ASAN
// The sanitizers make the same work several times slower.
const rlim_t cpuSeconds = 600;
#else
const rlim_t cpuSeconds = 300;
#endif
const rlim_t addressSpace = rlim_t(2) << 30; // 2 GiB
// A child that sleeps or deadlocks uses no CPU; the wall clock catches it.
// Twice the CPU limit, so that a child sharing a small machine with other
// tests reaches its CPU limit first.
const int wallSeconds = int(2 * cpuSeconds);

struct Options
{
    int repeat = 0;
    long long leakLimit = 1 << 20;
    std::vector<std::string> files;
};

bool isDirectory(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void collect(const std::string &path, std::vector<std::string> &files)
{
    if (!isDirectory(path)) {
        files.push_back(path);
        return;
    }
    DIR *dir = opendir(path.c_str());
    if (!dir) {
        files.push_back(path); // reported as unreadable
        return;
    }
    std::vector<std::string> found;
    while (dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name[0] == '.')
            continue;
        found.push_back(path + "/" + name);
    }
    closedir(dir);
    std::sort(found.begin(), found.end());
    for (const std::string &file : found)
        collect(file, files);
}

size_t heapInUse()
{
    return mallinfo2().uordblks;
}

// Runs in the child: never returns.
[[noreturn]] void runOne(const std::string &path, const Options &options)
{
    rlimit cpu { cpuSeconds, cpuSeconds + 1 };
    setrlimit(RLIMIT_CPU, &cpu);
#ifndef LUMO_REPLAY_ASAN
    // The sanitizer reserves terabytes of shadow memory: no address-space
    // limit under it (it reports its own allocation failures).
    rlimit as { addressSpace, addressSpace };
    setrlimit(RLIMIT_AS, &as);
#endif
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        _exit(3);
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    const auto *data = reinterpret_cast<const uint8_t *>(bytes.data());
    LLVMFuzzerTestOneInput(data, bytes.size());
    if (options.repeat > 0) {
        const size_t before = heapInUse();
        for (int i = 0; i < options.repeat; ++i)
            LLVMFuzzerTestOneInput(data, bytes.size());
        const long long growth = (long long)heapInUse() - (long long)before;
        if (growth > options.leakLimit) {
            std::fprintf(stderr, "heap grew by %lld bytes over %d runs (%lld per run)\n", growth,
                         options.repeat, growth / options.repeat);
            std::fflush(stderr);
            _exit(4);
        }
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // No static destructors: Qt's teardown is not what is under test.
    _exit(0);
}

bool replay(const std::string &path, const Options &options)
{
    std::fflush(stdout);
    std::fflush(stderr);
    timeval start;
    gettimeofday(&start, nullptr);
    const pid_t child = fork();
    if (child < 0) {
        std::printf("FAIL %s: fork: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    if (child == 0)
        runOne(path, options);

    int status = 0;
    rusage usage {};
    bool killed = false;
    for (;;) {
        const pid_t done = wait4(child, &status, WNOHANG, &usage);
        if (done == child)
            break;
        if (done < 0 && errno != EINTR) {
            std::printf("FAIL %s: wait: %s\n", path.c_str(), std::strerror(errno));
            return false;
        }
        timeval now;
        gettimeofday(&now, nullptr);
        if (!killed && now.tv_sec - start.tv_sec > wallSeconds) {
            kill(child, SIGKILL);
            killed = true;
        }
        usleep(2000);
    }
    const double cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    const long peakMiB = usage.ru_maxrss / 1024;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        std::printf("ok   %s (%.2f s CPU, %ld MiB peak)\n", path.c_str(), cpu, peakMiB);
        return true;
    }
    std::string why;
    if (killed)
        why = "still running after " + std::to_string(wallSeconds) + " s";
    else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
        why = "CPU limit of " + std::to_string(cpuSeconds) + " s";
    else if (WIFSIGNALED(status))
        why = std::string("signal ") + strsignal(WTERMSIG(status));
    else if (WEXITSTATUS(status) == 4)
        why = "leaks";
    else
        why = "exit status " + std::to_string(WEXITSTATUS(status));
    std::printf("FAIL %s: %s (%.2f s CPU, %ld MiB peak)\n", path.c_str(), why.c_str(), cpu,
                peakMiB);
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--repeat" && i + 1 < argc)
            options.repeat = std::max(0, std::atoi(argv[++i]));
        else if (arg == "--leak-limit" && i + 1 < argc)
            options.leakLimit = std::atoll(argv[++i]);
        else
            collect(arg, options.files);
    }
#ifdef LUMO_REPLAY_ASAN
    options.repeat = 0; // the sanitizer's allocator keeps no mallinfo figures
#endif
    if (options.files.empty()) {
        std::fprintf(stderr, "usage: %s [--repeat N] [--leak-limit BYTES] FILE|DIR...\n",
                     argv[0]);
        return 2;
    }
    int failed = 0;
    for (const std::string &file : options.files)
        failed += replay(file, options) ? 0 : 1;
    std::printf("%zu inputs, %d failed\n", options.files.size(), failed);
    return failed == 0 ? 0 : 1;
}
