#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/system.h"
#include "platform/window.h"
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
            Window* window = open_window(64, 32);
            bool before = stop_requested() || escape_held(*window);
            install_stop_signals();
            std::raise(signal_number);
            bool after = stop_requested() && escape_held(*window);
            // A terminal on standard input would otherwise make the headless wait block.
            Watchdog watchdog(10);
            wait_key(*window);
            close_window(window);
            std::fprintf(stderr, "before=%d after=%d\n", int(before), int(after));
            std::exit(!before && after ? 0 : 1);
        },
        testing::ExitedWithCode(0), "before=0 after=1");
}

INSTANTIATE_TEST_SUITE_P(Platform, StopSignal, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGINT ? "Interrupt" : "Terminate");
                         });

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
