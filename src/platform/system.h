// Process and thread facilities: the timer, sleeping, yielding, priorities and stop requests.
#pragma once

// Seconds from a monotonic high-resolution clock; only differences are meaningful.
double timer_seconds();

// Suspends the calling thread for at least that many milliseconds (none for 0 or less).
void sleep_ms(int milliseconds);

// Gives the processor to another ready thread once.
void yield_thread();

// Puts the process at the lowest scheduling priority (nice 19). Call it on the main thread
// before any other thread starts: on Linux the priority belongs to each thread and a new thread
// copies its creator's. Failures are ignored.
void set_process_idle_priority();

// Raises the calling thread above the workers, back to the priority the process had before
// set_process_idle_priority (at most nice 18). This usually needs privileges on Linux; failures
// are ignored. Threads the raised thread starts afterwards inherit the raise unless they call
// set_thread_idle_priority.
void raise_thread_priority();

// Puts the calling thread at the lowest priority (nice 19); for a worker started by a raised
// thread. Failures are ignored.
void set_thread_idle_priority();

// SIGINT, SIGTERM, SIGHUP (a closed terminal), SIGQUIT, SIGUSR1, SIGUSR2 and SIGALRM become a
// stop request instead of ending the process, so that none of them can cut a run short between
// writing a temporary and renaming it. The handler only sets a lock-free flag.
void install_stop_signals();

// SIGPIPE is ignored for the rest of the process: a write to a pipe or socket nobody reads any
// more fails with EPIPE instead of ending the process.
void ignore_broken_pipe();

// The number of processors the calling thread may run on (its affinity mask), at least 1.
int available_cores();

// True once a stop was requested (a signal, or request_stop). It stays requested for the rest of
// the process.
bool stop_requested();
void request_stop();

// The signal whose arrival requested the stop (the first, when several came), or 0 when none
// did (no stop, or request_stop).
int stop_signal();

// Flushes every stream, puts back the default action of the signal, unblocks it and raises it,
// so that the process ends by it as a shell expects (status 128 + the signal's number). Returns
// only when that signal's default action does not end a process.
void end_by_signal(int signal_number);
