#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/screen.h"
#include "platform/system.h"
#include "support.h"

namespace {

int thread_nice() { return getpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid))); }

}  // namespace

TEST(Timer, AdvancesAtLeastBySleptTime)
{
    double before = timer_seconds();
    sleep_ms(30);
    double after = timer_seconds();
    EXPECT_GE(after - before, 0.0299);
    EXPECT_GE(timer_seconds(), after);
}

// The nice value belongs to each thread on Linux, so the whole check runs on a thread of its
// own and leaves the test process's main thread as it was.
TEST(Priority, IdleIsInheritedAndTheRaiseIsUndoneForNewWorkers)
{
    int before = 0, idle = 0, inherited = 0, raised = 0, worker_of_raised = 0;
    std::thread([&] {
        before = thread_nice();
        set_process_idle_priority();
        idle = thread_nice();
        std::thread([&] { inherited = thread_nice(); }).join();
        raise_thread_priority();
        raised = thread_nice();
        std::thread([&] {
            set_thread_idle_priority();
            worker_of_raised = thread_nice();
        }).join();
    }).join();
    EXPECT_EQ(idle, 19);
    EXPECT_EQ(inherited, 19);
    EXPECT_EQ(worker_of_raised, 19);
    if (geteuid() == 0) {
        EXPECT_EQ(raised, before < 19 ? before : 18);
    } else {
        EXPECT_EQ(raised, 19) << "an unprivileged raise fails and is ignored";
    }
}

// Signals are process-wide and a stop request is final, so each case runs in a child process.
class StopSignal : public testing::TestWithParam<int> {};

TEST_P(StopSignal, BecomesAStopRequestSeenAsEscapeAndEndsTheWait)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int signal_number = GetParam();
    EXPECT_EXIT(
        {
            ScopedEnv driver("SDL_VIDEODRIVER", "dummy");
            Screen* screen = open_screen(64, 32);
            bool before = stop_requested() || escape_held(*screen);
            install_stop_signals();
            std::raise(signal_number);
            bool after = stop_requested() && escape_held(*screen);
            // A terminal on standard input would otherwise make the headless wait block.
            Watchdog watchdog;
            wait_key(*screen);
            close_screen(screen);
            std::fprintf(stderr, "before=%d after=%d\n", int(before), int(after));
            std::exit(!before && after ? 0 : 1);
        },
        testing::ExitedWithCode(0), "before=0 after=1");
}

std::string signal_name(const testing::TestParamInfo<int>& info)
{
    struct Named {
        int number;
        const char* name;
    };
    const Named names[] = {{SIGINT, "Interrupt"}, {SIGTERM, "Terminate"}, {SIGHUP, "HangUp"},
                           {SIGQUIT, "Quit"},     {SIGUSR1, "User1"},     {SIGUSR2, "User2"},
                           {SIGALRM, "Alarm"}};
    for (const Named& n : names)
        if (n.number == info.param)
            return n.name;
    return std::to_string(info.param);
}

// A closed terminal, a quit key, the user signals and a stray alarm all end a run as SIGTERM
// does: none of them may kill it between a temporary file and its rename.
INSTANTIATE_TEST_SUITE_P(Platform, StopSignal,
                         testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2,
                                         SIGALRM),
                         signal_name);

TEST(BrokenPipe, AWriteToAPipeNobodyReadsFailsWithoutEndingTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ignore_broken_pipe();
            int ends[2];
            if (pipe(ends) != 0)
                std::exit(2);
            close(ends[0]);
            errno = 0;
            ssize_t put = write(ends[1], "x", 1);
            std::fprintf(stderr, "put=%d epipe=%d\n", int(put), int(errno == EPIPE));
            std::exit(0);
        },
        testing::ExitedWithCode(0), "put=-1 epipe=1");
}

// Affinity belongs to each thread, so each case restricts a thread of its own.
TEST(AvailableCores, CountsTheProcessorsTheThreadMayRunOn)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> processors;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
            processors.push_back(cpu);
    ASSERT_FALSE(processors.empty());
    EXPECT_EQ(available_cores(), int(processors.size()));
    for (size_t count : {size_t(1), size_t(2), processors.size() - 1}) {
        if (count < 1 || count > processors.size())
            continue;
        int seen = 0;
        std::thread([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (size_t i = 0; i < count; ++i)
                CPU_SET(processors[i], &some);
            if (sched_setaffinity(0, sizeof some, &some) == 0)
                seen = available_cores();
        }).join();
        EXPECT_EQ(seen, int(count)) << "restricted to " << count;
    }
}

TEST(StopRequest, IsSetByRequestStopFromAnyThread)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool before = stop_requested();
            std::thread(request_stop).join();
            std::fprintf(stderr, "before=%d after=%d\n", int(before), int(stop_requested()));
            std::exit(0);
        },
        testing::ExitedWithCode(0), "before=0 after=1");
}
