#include "platform/system.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int lowest_nice = 19;

// Written by a signal handler, so it must be lock-free to be async-signal-safe.
std::atomic<bool> stop_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free);
// The first signal that asked for the stop, 0 for none; written by the handler as well.
std::atomic<int> first_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The nice value the process had before it went idle, which raise_thread_priority returns to.
std::atomic<int> normal_nice{0};

// On Linux the nice value belongs to each thread, and PRIO_PROCESS with a thread id sets just
// that thread; a new thread copies its creator's value.
int this_thread_id() { return int(syscall(SYS_gettid)); }

extern "C" void on_stop_signal(int signal_number)
{
    int none = 0;
    first_stop_signal.compare_exchange_strong(none, signal_number, std::memory_order_relaxed);
    stop_flag.store(true, std::memory_order_relaxed);
}

}  // namespace

double timer_seconds()
{
    using seconds = std::chrono::duration<double>;
    return std::chrono::duration_cast<seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void sleep_ms(int milliseconds)
{
    if (milliseconds > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void yield_thread() { std::this_thread::yield(); }

void set_process_idle_priority()
{
    errno = 0;
    int nice_now = getpriority(PRIO_PROCESS, id_t(this_thread_id()));
    if (errno == 0)
        normal_nice.store(nice_now < lowest_nice ? nice_now : lowest_nice - 1);
    setpriority(PRIO_PROCESS, id_t(this_thread_id()), lowest_nice);
}

void raise_thread_priority()
{
    // Lowering a nice value needs CAP_SYS_NICE or a generous RLIMIT_NICE; without either this
    // fails and the thread stays level with the workers.
    setpriority(PRIO_PROCESS, id_t(this_thread_id()), normal_nice.load());
}

void set_thread_idle_priority() { setpriority(PRIO_PROCESS, id_t(this_thread_id()), lowest_nice); }

void install_stop_signals()
{
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM})
        sigaction(signal_number, &action, nullptr);
}

void ignore_broken_pipe()
{
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

int available_cores()
{
    // The mask is sized for the kernel's processor count, which can exceed CPU_SETSIZE: grow it
    // while the kernel says it is too small.
    for (int count = CPU_SETSIZE; count <= (1 << 20); count *= 2) {
        cpu_set_t* set = CPU_ALLOC(count);
        if (!set)
            break;
        const size_t size = CPU_ALLOC_SIZE(count);
        const bool got = sched_getaffinity(0, size, set) == 0;
        const int cores = got ? CPU_COUNT_S(size, set) : 0;
        const int error = errno;
        CPU_FREE(set);
        if (got)
            return cores > 0 ? cores : 1;
        if (error != EINVAL)
            break;
    }
    const unsigned online = std::thread::hardware_concurrency();
    return online > 0 ? int(online) : 1;
}

bool stop_requested() { return stop_flag.load(std::memory_order_relaxed); }

int stop_signal() { return first_stop_signal.load(std::memory_order_relaxed); }

void end_by_signal(int signal_number)
{
    std::fflush(nullptr);
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
}

void request_stop() { stop_flag.store(true, std::memory_order_relaxed); }
