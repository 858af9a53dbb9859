#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "driver/batch.h"
#include "driver/options.h"
#include "platform/files.h"
#include "platform/system.h"

namespace {

std::string with_separator(const std::string& folder)
{
    return folder.ends_with('/') ? folder : folder + "/";
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const CommandLine line = parse_command_line(arguments);
    switch (line.command) {
    case Command::error: std::fprintf(stderr, "%s\n", line.error.c_str()); return 2;
    case Command::help: std::fputs(usage_text(), stdout); return 0;
    case Command::version: std::fputs(version_text().c_str(), stdout); return 0;
    case Command::run: break;
    }
    const Options& options = line.options;
    const std::string problem = check_folders(options);
    if (!problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return 2;
    }

    BatchSettings settings;
    settings.plain = line.plain;
    if (options.folder.empty()) {
        // Without the executable's folder there is no texture folder to work on, and no other
        // folder may stand in for it.
        std::optional<std::string> exe = exe_folder();
        if (!exe) {
            std::fputs("Failed to find the folder of the executable\n", stderr);
            return 0;
        }
        settings.folder = *exe + "/DazIruv2/";
    } else {
        settings.folder = with_separator(options.folder);
    }
    if (!options.output.empty()) {
        // Only the last folder is made: a mistyped parent is an error, not a new tree.
        if (mkdir(options.output.c_str(), 0777) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "%s\n",
                         usage_error("cannot make output folder '" + options.output +
                                     "': " + std::strerror(errno))
                             .c_str());
            return 2;
        }
        settings.output_folder = with_separator(options.output);
    }
    settings.slots = options.jobs == 0 ? available_cores() : options.jobs;
    settings.headless = !options.window;
    settings.wait = options.wait;
    return run_batch(settings);
}
