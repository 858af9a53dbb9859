// The batch run: start-up, the poll loop that keeps two jobs busy, and shutdown.
#pragma once

#include <string>

// Runs the whole batch over the "*.bmp" files of folder (which ends with a separator) and
// returns the exit status, 0 on every path. Standard output carries "Size=%i", the first name,
// "[path] done" per finished texture and "done!".
int run_batch(const std::string& folder);
