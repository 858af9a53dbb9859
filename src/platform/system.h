// Process and thread facilities: the timer, sleeping, yielding, priorities and stop requests.
#pragma once

// Seconds from a monotonic high-resolution clock; only differences are meaningful.
double timer_seconds();

void sleep_ms(int milliseconds);

// Gives the processor to another ready thread once.
void yield_thread();

// Puts the whole process at the lowest scheduling priority. Threads started afterwards inherit
// it. Failures are ignored.
void set_process_idle_priority();

// Raises the calling thread above the workers where the system allows it (it usually needs
// privileges on Linux). Failures are ignored.
void raise_thread_priority();

// SIGINT and SIGTERM become a stop request instead of ending the process.
void install_stop_signals();

// True once a stop was requested (a signal, or request_stop).
bool stop_requested();
void request_stop();
