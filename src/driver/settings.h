// The batch's one settings record, which the command line makes (options.h) and the batch reads
// (batch.h), and the form of a line that refuses a run.
#pragma once

#include <string>
#include <vector>

// How start-up failures (no folder, no textures, none loadable) are told.
enum class StartUpFailures {
    // One "Failed to load 'path'" line in the window, as the run without arguments always had.
    window_line,
    // Each told apart on standard error: missing or unreadable folder, no textures in it, none
    // of them loadable.
    told_apart,
};

// How a file that fails is told on standard error.
enum class FailureLines {
    // "Failed to load 'path'" or "Failed to write 'path'", as the run without arguments always had.
    bare,
    // The same with ": reason" after it: what was wrong with the file, or the system's error.
    with_reason,
};

// When a slot whose worker has ended is collected.
enum class Collection {
    // At the next poll, as the run without arguments always did.
    at_poll,
    // At once: written and given its next texture as soon as its worker ends; the window and the
    // title still refresh once a poll, and the run ends as soon as every slot is idle.
    at_worker_end,
};

// What a stop does with a search that had ended by itself but was not collected yet (its slot
// waiting for the next poll, or for a load of another slot).
enum class EndedSearches {
    dropped,  // not written, as the run without arguments always had: only collected ones are
    written,  // written like any collected one: a stop loses unfinished work only
};

// What the exit status tells.
enum class ExitStatuses {
    // 0 on every path, as the run without arguments always had (2 only when -o would have two
    // textures write one result).
    always_zero,
    // 0 every listed texture was written; 1 at least one failed to load, search or be written,
    // or there was none to work on; 2 a folder given cannot be read, nothing was read or written;
    // 3 the run was stopped before its end.
    telling,
};

// How a run that a signal stopped ends, once its clean-up is done.
enum class SignalEnds {
    // With the exit status, as the run without arguments always did.
    with_status,
    // By that same signal, raised again with its default action, so that a shell sees 128 + its
    // number (130 for Ctrl-C) and a loop around the program stops as well.
    by_the_signal,
};

// What becomes of a listed file named as another listed texture of its folder with ".bmp" or
// ".png" appended, the result an earlier run (of either --format) wrote beside its source.
enum class EarlierResults {
    textures,  // worked on like any other texture, as the run without arguments always did
    skipped,   // left out of the listing, and counted as skipped
};

// What standard output tells.
enum class Messages {
    // "Size=%i", the first listed name, "[path] done" per texture collected and "done!", as the
    // run without arguments always had.
    of_old,
    // One line per texture whose files were all written, SOURCE, RESULT and its final error
    // (and, with export_coded, the coded file) separated by tabs; a summary on standard error
    // at the end.
    per_texture,
};

// What a slot's panels show in the window.
enum class SlotPanels {
    // What was last drawn until the next kept trial, even across a change of texture; no
    // labels, as the run without arguments always had.
    last_drawn,
    // Always one texture: a slot that takes a new file shows its source with the other panels
    // black until its first kept trial, and in the grid each slot's name and best error under
    // its panels.
    one_texture,
};

// The batch's one settings record: the command line makes it (options.h), the driver reads it.
// The defaults are the run without arguments; what else differs between that run and a run
// with arguments is a named setting at the end, chosen where the command line is read.
struct BatchSettings {
    // What to work on, in this order: folders and texture files. On the command line as given,
    // none for DazIruv2 beside the executable; for the run, folders end with a separator.
    std::vector<std::string> inputs;
    bool recursive = false;  // folders give the textures of their sub-folders too
    // Only the listed textures whose place is shard modulo shards (listing.h); shards 0: all.
    int shard = 0;
    int shards = 0;
    // A texture whose result (and coded file, with export_coded) is newer than it is skipped.
    // Under the listing rule its 512 draws are still taken, so the others start as they would
    // in a whole run.
    bool update = false;
    // -o DIR: where results go, "" for beside their sources; for the run it ends with a
    // separator. A texture found in a sub-folder of a folder given has its result in the same
    // sub-folder of this one.
    std::string output_folder;
    int jobs = 2;        // textures searched at once; 0 on the command line: one per core
    bool window = true;  // false: no window even when a display is there
    bool wait = true;    // the closing wait for a key (with arguments only with --wait)
    int effort = 0;      // 1 to 100: the thorough search with that budget; 0: the default
    // Each result's coded texture also written, beside the result, under the source's name with
    // ".coded" appended; a failure is reported as a result's is.
    bool export_coded = false;
    // Each load's start palette from a generator of its own texture's (load_job_seeded_by_content)
    // instead of the batch's one generator in listing order.
    bool seed_from_content = false;
    // With Messages::per_texture, a line per texture written on standard output; false when
    // standard output carries the result itself ('-').
    bool result_lines = true;
    // -q: with Messages::per_texture, no result lines, and the summary only of failures.
    bool quiet = false;
    // -z: each result line's fields as they are and the line ended by a NUL, instead of its
    // names escaped (a backslash, a tab, a newline, other control bytes) and ended by a newline.
    bool null_records = false;
    // --ext: each result named as its source with its last suffix replaced by this ("" for the
    // format's suffix appended).
    std::string result_suffix;
    // Results are PNG files named with ".png" appended, instead of BMP files with ".bmp".
    bool png_results = false;
    // --resize: a texture that is not 256x256 is read whole and scaled to fit 256x256, its
    // aspect kept (read_picture's resize), instead of having its top-left part coded.
    bool resize = false;
    // --report FILE: the page over every texture of the run (report/report.h) written there once
    // the run is over, stopped or not; "" for none.
    std::string report_file;

    // What differs between the two runs.
    // The workers at the idle priority (nice 19) and the main thread raised back above them, as
    // the run without arguments always had; false: every thread keeps the priority the program
    // was started with (a user lowers it with nice, as with any other program).
    bool idle_priority = true;
    StartUpFailures start_up_failures = StartUpFailures::window_line;
    FailureLines failure_lines = FailureLines::bare;
    Collection collection = Collection::at_poll;
    EndedSearches ended_searches_at_stop = EndedSearches::dropped;
    // The listing also takes *.png and *.tga files, and every file is read by its signature
    // (read_picture's any_format); false: *.bmp files read as BMP alone, as the run without
    // arguments always did.
    bool any_format = false;
    // A texture that is not 256x256 is told on standard error: with verbose one line each saying
    // what of it is coded, else one line at the end that counts them.
    bool size_notes = false;
    bool verbose = false;  // -v
    // A texture that is all, or more than transparency_note_share of its covered area,
    // transparent black after the load gets one line on standard error with its share, so a
    // translucent texture is not silently turned black.
    bool transparency_notes = false;
    ExitStatuses exit_statuses = ExitStatuses::always_zero;
    SignalEnds signal_ends = SignalEnds::with_status;
    Messages messages = Messages::of_old;
    // What the closing wait shows at a terminal.
    std::string closing_prompt = "press a key to close";
    EarlierResults earlier_results = EarlierResults::textures;
    SlotPanels slot_panels = SlotPanels::last_drawn;
    // The status line at a terminal keeps only the whole leading parts of the title that fit
    // its width (the totals, then each slot's status); false: cut at the width, mid-slot too.
    bool status_line_whole_parts = false;
    // A job's status before its first trial is "name - -", not "name - 0/0 = 0 (0ms|0s)".
    bool dash_before_first_trial = false;
    // The totals (format_totals) lead the title of one or two slots too; false: only the grid's
    // title carries them.
    bool totals_in_every_title = false;
    // Shown in the window, and leading its title, once the run is over and the closing wait has
    // begun; "": nothing.
    std::string closing_window_text;
};

// The settings of a run with arguments, before its options are read.
BatchSettings settings_with_arguments();

// "palettise: <problem> (see 'palettise --help')": the form of every line that refuses a run,
// from the command line or from the batch's start-up.
std::string usage_error(const std::string& problem);
