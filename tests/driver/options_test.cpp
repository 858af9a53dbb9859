// The command line as parse_command_line reads it.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/options.h"

namespace {

// What a command line should give, field by field. The defaults are those of a run with arguments
// but no options, so each row names only what its arguments change.
struct Expected {
    Command command = Command::run;
    // 0 lies outside the 1 to 100 that --effort accepts, so it can only mean that no effort was
    // given.
    int effort = 0;
    std::vector<std::string> inputs;
    bool recursive = false;
    std::string output;
    // The number without -j. Unlike effort, 0 is a value the user may give.
    int jobs = 2;
    bool window = true;
    bool wait = false;  // the run without arguments always waits
    bool seed_from_content = false;
    // Both 0 means no --shard: the option demands 1 <= K <= N, so no argument can produce this
    // pair.
    int shard = 0, shards = 0;
    bool update = false;
};

// Starts from the defaults and lets the row change them. The parameter is a plain function
// pointer, which a lambda converts to only while it captures nothing.
Expected with(void (*change)(Expected&))
{
    Expected e;
    change(e);
    return e;
}

// The arguments bracketed one by one, so that empty ones and spaces show in a failure.
std::string shown(const std::vector<std::string>& arguments)
{
    // Two arguments "-o" and "" give "[-o][]"; no arguments at all give an empty text.
    std::string text;
    for (const std::string& argument : arguments)
        text += "[" + argument + "]";
    return text;
}

// Accepted command lines. Each row is compared in every field, so an option that also changed some
// other setting would fail here.
TEST(CommandLine, ReadsEachOptionInEveryForm)
{
    const struct {
        std::vector<std::string> arguments;
        Expected expected;
    } cases[] = {
        {{}, {}},
        {{"textures"}, with([](Expected& e) { e.inputs = {"textures"}; })},
        {{"-o", "out"}, with([](Expected& e) { e.output = "out"; })},
        {{"-oout"}, with([](Expected& e) { e.output = "out"; })},
        {{"--output", "out"}, with([](Expected& e) { e.output = "out"; })},
        {{"--output=out"}, with([](Expected& e) { e.output = "out"; })},
        {{"--out=out"}, with([](Expected& e) { e.output = "out"; })},  // a unique prefix
        {{"--output=a=b"}, with([](Expected& e) { e.output = "a=b"; })},
        {{"-j", "0"}, with([](Expected& e) { e.jobs = 0; })},
        {{"-j8"}, with([](Expected& e) { e.jobs = 8; })},
        {{"--jobs", "3"}, with([](Expected& e) { e.jobs = 3; })},
        {{"--jobs=1024"}, with([](Expected& e) { e.jobs = 1024; })},
        {{"--jobs=007"}, with([](Expected& e) { e.jobs = 7; })},
        {{"-j", "4", "-j", "1"}, with([](Expected& e) { e.jobs = 1; })},  // the last one counts
        {{"--effort", "1"}, with([](Expected& e) { e.effort = 1; })},
        {{"--effort=100"}, with([](Expected& e) { e.effort = 100; })},
        {{"--eff=010"}, with([](Expected& e) { e.effort = 10; })},
        {{"--seed=content"}, with([](Expected& e) { e.seed_from_content = true; })},
        {{"--seed", "content"}, with([](Expected& e) { e.seed_from_content = true; })},
        {{"--seed=listing"}, with([](Expected&) {})},
        {{"--seed=content", "--se=listing"}, with([](Expected&) {})},
        {{"--seed=content", "--shard=2/3"}, with([](Expected& e) {
             // One value fills two fields, K and then N. --shard is accepted here because
             // --seed=content stands beside it.
             e.seed_from_content = true;
             e.shard = 2;
             e.shards = 3;
         })},
        {{"--effort", "1", "--shard", "1/1"}, with([](Expected& e) {
             // --effort meets the condition for --shard as well, without --seed. 1/1 is the
             // smallest pair allowed: the whole run as one shard.
             e.effort = 1;
             e.shard = e.shards = 1;
         })},
        {{"--shard=007/1000000", "--seed=content"}, with([](Expected& e) {
             // Numbers are decimal even with leading zeros, so 007 is 7, and --effort 010 above is
             // 10 rather than the octal 8. 1000000 is the largest N accepted.
             e.seed_from_content = true;
             e.shard = 7;
             e.shards = 1000000;
         })},
        {{"-u"}, with([](Expected& e) { e.update = true; })},
        {{"--update", "-ur"}, with([](Expected& e) { e.update = e.recursive = true; })},
        {{"--no-window"}, with([](Expected& e) { e.window = false; })},
        {{"--no-wait"}, with([](Expected& e) { e.wait = false; })},
        {{"--wait"}, with([](Expected& e) { e.wait = true; })},
        {{"--wait", "--no-wait"}, with([](Expected& e) { e.wait = false; })},
        {{"--no-wait", "--wai"}, with([](Expected& e) { e.wait = true; })},
        {{"--no-wi", "--no-wa"}, with([](Expected& e) {
             // These are the shortest prefixes that tell the two options apart; "--no-w" fits both
             // and is an error in the test below.
             e.window = false;
             e.wait = false;
         })},
        {{"-h"}, with([](Expected& e) { e.command = Command::help; })},
        {{"--help"}, with([](Expected& e) { e.command = Command::help; })},
        {{"--he"}, with([](Expected& e) { e.command = Command::help; })},
        {{"--version"}, with([](Expected& e) { e.command = Command::version; })},
        {{"--version", "--help"}, with([](Expected& e) { e.command = Command::version; })},
        {{"-j2", "-h", "folder"}, with([](Expected& e) {
             // --help does not end the parse: the folder after it still reaches the inputs. -j2
             // equals the default, so no change of jobs is listed.
             e.command = Command::help;
             e.inputs = {"folder"};
         })},
        // Options after the folder, a grouped value, "--" before a folder that looks like one.
        {{"in", "-j", "3", "--no-wait"}, with([](Expected& e) {
             e.inputs = {"in"};
             e.jobs = 3;
             e.wait = false;
         })},
        {{"-hj5"}, with([](Expected& e) {
             // In a group, a letter without a value lets the next one follow; j takes a value, so
             // the rest of the argument, "5", is its value.
             e.command = Command::help;
             e.jobs = 5;
         })},
        {{"--", "-j"}, with([](Expected& e) { e.inputs = {"-j"}; })},
        {{"-j", "2", "--", "--help"}, with([](Expected& e) { e.inputs = {"--help"}; })},
        {{"-"}, with([](Expected& e) { e.inputs = {"-"}; })},
        {{"-o", "-j"}, with([](Expected& e) { e.output = "-j"; })},  // a value is taken whole
        // Any number of folders and files, in the order given, repeats included.
        {{"b", "a.bmp", "b"}, with([](Expected& e) {
             // The parser keeps the second "b". Dropping repeats is left to the listing, which
             // gives each texture once.
             e.inputs = {"b", "a.bmp", "b"};
         })},
        {{"a", "--", "-b"}, with([](Expected& e) {
             // "--" itself is not an input, and the inputs before and after it join one list.
             e.inputs = {"a", "-b"};
         })},
        {{"-r", "t"}, with([](Expected& e) {
             // -r takes no value, so "t" is a folder and not its argument.
             e.recursive = true;
             e.inputs = {"t"};
         })},
        {{"--recursive", "-rj3"}, with([](Expected& e) {
             // Giving a flag twice is no error; the group -rj3 sets it again and then reads 3 as
             // the value of j.
             e.recursive = true;
             e.jobs = 3;
         })},
    };
    for (const auto& c : cases) {
        // Adds the arguments to every failure in this round, since the checks below are shared by
        // all rows.
        SCOPED_TRACE(shown(c.arguments));
        CommandLine line = parse_command_line(c.arguments);
        // Checked first and with the error text, so that a row wrongly refused shows the parser's
        // reason and not just a row of differing settings.
        EXPECT_EQ(line.command, c.expected.command) << line.error;
        EXPECT_EQ(line.error, "");
        // Only the run without arguments keeps the start-up failures, failure lines and poll of
        // old.
        EXPECT_EQ(line.settings.start_up_failures,
                  c.arguments.empty() ? StartUpFailures::window_line : StartUpFailures::told_apart);
        // These modes hang on whether there are any arguments at all, not on which ones, so they
        // are worked out from the row instead of being stored in Expected.
        EXPECT_EQ(line.settings.failure_lines,
                  c.arguments.empty() ? FailureLines::bare : FailureLines::with_reason);
        EXPECT_EQ(line.settings.collection,
                  c.arguments.empty() ? Collection::at_poll : Collection::at_worker_end);
        EXPECT_EQ(line.settings.inputs, c.expected.inputs);
        EXPECT_EQ(line.settings.recursive, c.expected.recursive);
        EXPECT_EQ(line.settings.output_folder, c.expected.output);
        EXPECT_EQ(line.settings.jobs, c.expected.jobs);
        EXPECT_EQ(line.settings.window, c.expected.window);
        // The empty row keeps the default wait of false in Expected, and the first half of this
        // test turns it into true. With arguments, the run waits only if --wait is the last of the
        // two options given.
        EXPECT_EQ(line.settings.wait, c.arguments.empty() || c.expected.wait);
        EXPECT_EQ(line.settings.effort, c.expected.effort);
        EXPECT_EQ(line.settings.seed_from_content, c.expected.seed_from_content);
        EXPECT_EQ(line.settings.shard, c.expected.shard);
        EXPECT_EQ(line.settings.shards, c.expected.shards);
        EXPECT_EQ(line.settings.update, c.expected.update);
    }
}

// Refused command lines. An unknown option is quoted without its value, so '--bogus=1' is told as
// '--bogus'; a shortened name is told in full, so '--he=x' speaks of '--help'; an ambiguous one is
// quoted as typed, since there is no single full name. In a group only the bad letter is named:
// '-hx' gives '-x'.
TEST(CommandLine, NamesEachProblemOnOneLineWithAHint)
{
    // The problem is only the middle of the message, without the program's name and the hint;
    // nullptr marks a row that has to be accepted. The long numbers do not fit a 32-bit integer,
    // and 99999999999999999999 not even a 64-bit one, so they must be refused as out of range and
    // not wrap round into it.
    const struct {
        std::vector<std::string> arguments;
        const char* problem;
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"-x"}, "unknown option '-x'"},
        {{"-jx"}, "invalid number of jobs 'x' (a whole number from 0 to 1024)"},
        {{"--jobs", "x"}, "invalid number of jobs 'x' (a whole number from 0 to 1024)"},
        {{"--jobs", "-1"}, "invalid number of jobs '-1' (a whole number from 0 to 1024)"},
        {{"--jobs=+2"}, "invalid number of jobs '+2' (a whole number from 0 to 1024)"},
        {{"--jobs=2.5"}, "invalid number of jobs '2.5' (a whole number from 0 to 1024)"},
        {{"--jobs="}, "invalid number of jobs '' (a whole number from 0 to 1024)"},
        {{"--jobs", "1025"}, "invalid number of jobs '1025' (a whole number from 0 to 1024)"},
        {{"--jobs", "99999999999999999999"},
         "invalid number of jobs '99999999999999999999' (a whole number from 0 to 1024)"},
        {{"--effort", "0"}, "invalid effort '0' (a whole number from 1 to 100)"},
        {{"--effort", "101"}, "invalid effort '101' (a whole number from 1 to 100)"},
        {{"--effort=x"}, "invalid effort 'x' (a whole number from 1 to 100)"},
        {{"--effort=-5"}, "invalid effort '-5' (a whole number from 1 to 100)"},
        {{"--effort="}, "invalid effort '' (a whole number from 1 to 100)"},
        {{"--effort", "99999999999"},
         "invalid effort '99999999999' (a whole number from 1 to 100)"},
        {{"--effort"}, "option '--effort' needs a value"},
        {{"--seed"}, "option '--seed' needs a value"},
        // Shards are only the files of one run when each result depends on its texture alone.
        {{"--shard=1/2"},
         "--shard needs results that depend on each texture alone: add "
         "--seed=content or --effort"},
        {{"--shard=1/2", "--seed=listing"},
         "--shard needs results that depend on each texture "
         "alone: add --seed=content or --effort"},
        {{"--seed=content", "--shard=0/2"},
         "invalid shard '0/2' (K/N with whole numbers 1 <= K <= N <= 1000000)"},
        {{"--seed=content", "--shard=3/2"},
         "invalid shard '3/2' (K/N with whole numbers 1 <= K <= N <= 1000000)"},
        {{"--seed=content", "--shard=1/1000001"},
         "invalid shard '1/1000001' (K/N with whole numbers 1 <= K <= N <= 1000000)"},
        {{"--seed=content", "--shard=2"},
         "invalid shard '2' (K/N with whole numbers 1 <= K <= N <= 1000000)"},
        {{"--seed=content", "--shard=1/+2"},
         "invalid shard '1/+2' (K/N with whole numbers 1 <= K <= N <= 1000000)"},
        {{"--seed=content", "--shard=/2"},
         "invalid shard '/2' (K/N with whole numbers 1 <= K <= N <= 1000000)"},
        {{"--update=yes"}, "option '--update' takes no value"},
        {{"--seed=Content"}, "invalid seed rule 'Content' (listing or content)"},
        {{"--seed="}, "invalid seed rule '' (listing or content)"},
        {{"--jobs"}, "option '--jobs' needs a value"},
        {{"-j"}, "option '-j' needs a value"},
        {{"-o"}, "option '-o' needs a value"},
        {{"--output="}, "the output folder is an empty name"},
        {{"--no-window=yes"}, "option '--no-window' takes no value"},
        {{"--no-w"}, "option '--no-w' is ambiguous"},
        {{"--"}, nullptr},  // no error: nothing after it
        {{""}, "a folder or file given is an empty name"},
        {{"a", ""}, "a folder or file given is an empty name"},
        // A bad option is an error even beside --help.
        {{"--help", "--bogus"}, "unknown option '--bogus'"},
        {{"--bogus=1"}, "unknown option '--bogus'"},
        {{"--he=x"}, "option '--help' takes no value"},
        {{"--no-window="}, "option '--no-window' takes no value"},
        {{"-hx"}, "unknown option '-x'"},  // the parse after it starts afresh
        {{"-o", "out", "--out"}, "option '--output' needs a value"},
        {{"in", "--eff"}, "option '--effort' needs a value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shown(c.arguments));
        CommandLine line = parse_command_line(c.arguments);
        // Has to leave the round before the comparison below, which would build a string from the
        // null pointer.
        if (!c.problem) {
            EXPECT_EQ(line.command, Command::run);
            continue;
        }
        EXPECT_EQ(line.command, Command::error);
        // The whole message is compared, so "-x" must give exactly "palettise: unknown option '-x'
        // (see 'palettise --help')".
        EXPECT_EQ(line.error, std::string("palettise: ") + c.problem + " (see 'palettise --help')");
        // Whoever prints the error can rely on its being a single line.
        EXPECT_EQ(line.error.find('\n'), std::string::npos);
    }
}

// Options after the folder are read whatever the environment asks of the parser.
TEST(CommandLine, OptionsAfterTheFolderAreReadEvenWhenPosixlyCorrect)
{
    // With this variable set, GNU getopt stops at the first argument that is no option, here "in".
    // It is asserted because without the variable the test would pass without trying anything. The
    // last argument replaces a value that is already set.
    ASSERT_EQ(setenv("POSIXLY_CORRECT", "1", 1), 0);
    const CommandLine line = parse_command_line({"in", "-j", "3", "--no-wait"});
    // Removed straight after the parse, before any check, because the environment is shared by all
    // tests in the process.
    unsetenv("POSIXLY_CORRECT");
    EXPECT_EQ(line.command, Command::run) << line.error;
    // The exact list matters: a parser that stopped at the folder would leave "-j", "3" and
    // "--no-wait" here as further inputs.
    EXPECT_EQ(line.settings.inputs, std::vector<std::string>{"in"});
    // 3 differs from the default of 2, so it can only come from the option after the folder.
    EXPECT_EQ(line.settings.jobs, 3);
    EXPECT_FALSE(line.settings.wait);
}

}  // namespace
