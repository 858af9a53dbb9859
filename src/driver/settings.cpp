/*
 * Builds the settings of a run with arguments by overriding defaults, and formats the line that
 * refuses a run.
 */
#include "driver/settings.h"

BatchSettings settings_with_arguments()
{
    // Fields not assigned below keep the struct's defaults, such as two jobs, so a new field's
    // default reaches this run too.
    BatchSettings settings;
    settings.start_up_failures = StartUpFailures::told_apart;
    settings.failure_lines = FailureLines::with_reason;
    settings.collection = Collection::at_worker_end;
    settings.ended_searches_at_stop = EndedSearches::written;
    settings.exit_statuses = ExitStatuses::telling;
    settings.idle_priority = false;
    settings.signal_ends = SignalEnds::by_the_signal;
    settings.earlier_results = EarlierResults::skipped;
    settings.messages = Messages::per_texture;
    // A run typed in a loop or a script ends when its work ends; --wait asks for the key.
    settings.wait = false;
    settings.closing_prompt = "done: press any key (Enter, Ctrl-C) to close";
    // This lists PNG files as well, so an earlier run's ".png" results would come back as sources
    // without EarlierResults::skipped.
    settings.any_format = true;
    settings.size_notes = true;
    settings.transparency_notes = true;
    settings.slot_panels = SlotPanels::one_texture;
    settings.totals_in_every_title = true;
    settings.dash_before_first_trial = true;
    settings.status_line_whole_parts = true;
    settings.closing_window_text = "done: press any key or close the window";
    return settings;
}

std::string usage_error(const std::string& problem)
{
    // No newline is added, so whoever prints the line ends it.
    return "palettise: " + problem + " (see 'palettise --help')";
}
