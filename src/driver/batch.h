// The batch run: start-up, the poll loop that keeps every slot busy, and shutdown (batch.cpp;
// its loading and its writing of results in batch_loading.cpp and batch_results.cpp).
#pragma once

#include "driver/settings.h"

// Runs the whole batch over the "*.bmp" files (with any_format also "*.png" and "*.tga") of the
// inputs (listing.h; settings.jobs is 1 or more) and returns the exit status as
// settings.exit_statuses says; standard output and standard error carry what settings.messages
// says (for the run without arguments "Size=%i", the first name, "[path] done" per finished
// texture and "done!").
//
// Every load draws from one generator, in listing order, and every worker starts its own afresh,
// so the results do not depend on the number of slots or on timing. Loads run on a thread of
// their own while this one keeps the window's events flowing, so a stop acts within a poll even
// while a slow file is read. A result that would change a listed file still waiting to be read
// (its own name, or a name that resolves to the same file, such as a symbolic link to it) is
// written only once that file has been read, so each texture is read as it was at start-up.
int run_batch(const BatchSettings& settings);
