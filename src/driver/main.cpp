#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coded/coded_texture.h"
#include "driver/batch.h"
#include "driver/options.h"
#include "image/atomic_file.h"
#include "image/image.h"
#include "image/picture.h"
#include "platform/files.h"
#include "platform/system.h"

namespace {

std::string with_separator(const std::string& folder)
{
    return folder.ends_with('/') ? folder : folder + "/";
}

bool same_file(const std::string& a, const std::string& b)
{
    struct stat first, second;
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
        first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// --decode: the coded file's picture as a 24-bit BMP, or PNG for a name ending in .png (RGBA
// when it has transparent black), written as results are. 0, or 2 with one line on standard error.
int decode_to_picture(const std::string& coded_name, const std::string& picture_name, bool force)
{
    // Any other name would get the BMP writer's raw dump, not a picture.
    const bool png = has_png_extension(picture_name);
    if (!png && !has_bmp_extension(picture_name)) {
        std::fprintf(stderr, "palettise: the picture's name '%s' does not end in .bmp or .png\n",
                     picture_name.c_str());
        return 2;
    }
    // A file already at OUT (a source, say) is replaced only when asked; the coded texture
    // itself never, as it would be gone before it was read.
    struct stat out;
    if (stat(picture_name.c_str(), &out) == 0 || lstat(picture_name.c_str(), &out) == 0) {
        if (same_file(coded_name, picture_name)) {
            std::fprintf(stderr, "palettise: '%s' is the coded texture itself\n",
                         picture_name.c_str());
            return 2;
        }
        if (!force) {
            std::fprintf(stderr, "palettise: '%s' exists (--force replaces it)\n",
                         picture_name.c_str());
            return 2;
        }
    }
    const size_t slash = picture_name.rfind('/');
    remove_stale_temporaries(slash == std::string::npos ? "" : picture_name.substr(0, slash + 1));
    auto coded = std::make_unique<CodedTexture>();
    const CodedResult read = read_coded_texture(coded_name, *coded);
    if (read != CodedResult::ok) {
        std::fprintf(stderr, "palettise: cannot read the coded texture '%s': %s\n",
                     coded_name.c_str(), coded_result_text(read));
        return 2;
    }
    std::optional<Image> image = create_image(coded_texture_size, coded_texture_size);
    std::string reason;
    if (!image)
        reason = image_result_text(ImageResult::out_of_memory);
    else if (const CodedResult decoded = decode_coded_texture(*coded, *image);
             decoded != CodedResult::ok)
        reason = coded_result_text(decoded);
    else if (const WriteResult written = png
                 ? write_png(picture_name, *image, PngAlpha::black_transparent)
                 : write_bmp(picture_name, *image);
             written != ImageResult::ok)
        reason = write_result_text(written);
    if (!reason.empty()) {
        std::fprintf(stderr, "Failed to write '%s': %s\n", picture_name.c_str(), reason.c_str());
        return 2;
    }
    return 0;
}

// "" when a file can be made in folder (one is made and removed again), else why not.
std::string probe_writable(const std::string& folder)
{
    std::string name = with_separator(folder) + ".palettise-probe-XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0)
        return std::strerror(errno);
    close(fd);
    unlink(name.c_str());
    return "";
}

// Copies what is left of in to out; false on a read or write error (errno set).
bool copy_stream(int in, int out)
{
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = read(in, buffer, sizeof buffer);
        if (got == 0)
            return true;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = write(out, buffer + done, size_t(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                return false;
            done += put;
        }
    }
}

// '-': the texture on standard input is copied into a private folder of its own, searched there
// as a FILE of that name would be, and its result copied to standard output; the folder is
// removed whatever happens. The lines of standard error are those of the run, its summary
// included; a status of 2 with one line when standard input is a terminal or the copy fails.
int run_on_standard_streams(BatchSettings settings)
{
    if (isatty(STDIN_FILENO)) {
        std::fprintf(
            stderr, "%s\n",
            usage_error("'-' reads a texture from standard input, which is a terminal").c_str());
        return 2;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/palettise-stdin-XXXXXX";
    if (!mkdtemp(folder.data())) {
        std::fprintf(stderr, "palettise: cannot make a folder for standard input: %s\n",
                     std::strerror(errno));
        return 2;
    }
    folder += "/";
    const std::string source = folder + "-";
    const std::string result = source + (settings.png_results ? ".png" : ".bmp");
    int status = 2;
    const int copy = open(source.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (copy < 0 || !copy_stream(STDIN_FILENO, copy)) {
        std::fprintf(stderr, "palettise: cannot read standard input: %s\n", std::strerror(errno));
    } else {
        settings.inputs = {source};
        settings.result_lines = false;
        status = run_batch(settings);
        const int written = open(result.c_str(), O_RDONLY | O_CLOEXEC);
        if (status == 0 && (written < 0 || !copy_stream(written, STDOUT_FILENO))) {
            std::fprintf(stderr, "Failed to write standard output: %s\n", std::strerror(errno));
            status = 1;
        }
        if (written >= 0)
            close(written);
    }
    if (copy >= 0)
        close(copy);
    unlink(result.c_str());
    unlink(source.c_str());
    rmdir(folder.c_str());
    return status;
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
    case Command::decode:
        return decode_to_picture(line.decode_input, line.decode_output, line.force);
    case Command::run: break;
    }
    BatchSettings settings = line.settings;
    const std::string problem = check_folders(settings);
    if (!problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return 2;
    }

    if (settings.inputs.size() == 1 && settings.inputs[0] == "-") {
        if (settings.jobs == 0)
            settings.jobs = 1;
        const int status = run_on_standard_streams(settings);
        if (settings.signal_ends == SignalEnds::by_the_signal && stop_signal() != 0)
            end_by_signal(stop_signal());
        return status;
    }
    // The inputs and the output folder as the batch takes them, folders ending with a separator.
    if (settings.inputs.empty()) {
        // Without the executable's folder there is no texture folder to work on, and no other
        // folder may stand in for it.
        std::optional<std::string> exe = exe_folder();
        if (!exe) {
            if (settings.exit_statuses == ExitStatuses::always_zero) {
                std::fputs("Failed to find the folder of the executable\n", stderr);
                return 0;
            }
            std::fprintf(stderr, "%s\n",
                         usage_error("cannot find the folder of the executable, so not its "
                                     "DazIruv2: give a FOLDER")
                             .c_str());
            return 2;
        }
        settings.inputs = {*exe + "/DazIruv2/"};
    } else {
        for (std::string& input : settings.inputs) {
            struct stat info;
            if (stat(input.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
                input = with_separator(input);
        }
    }
    if (!settings.output_folder.empty()) {
        const std::string& output = settings.output_folder;
        // Made with its missing parents, as mkdir -p. Whatever got the name since the check
        // must be a folder by now.
        int error = 0;
        struct stat made;
        if (!make_folders(output))
            error = errno;
        else if (stat(output.c_str(), &made) != 0)
            error = errno;
        else if (!S_ISDIR(made.st_mode))
            error = ENOTDIR;
        if (error != 0) {
            std::fprintf(
                stderr, "%s\n",
                usage_error("cannot make output folder '" + output + "': " + std::strerror(error))
                    .c_str());
            return 2;
        }
        // A folder where the folder is but nothing can be made (read-only, full of names, no
        // search permission) would have every search end in a failed write.
        const std::string probe_problem = probe_writable(output);
        if (!probe_problem.empty()) {
            std::fprintf(
                stderr, "%s\n",
                usage_error("cannot write into output folder '" + output + "': " + probe_problem)
                    .c_str());
            return 2;
        }
        settings.output_folder = with_separator(output);
        // -o naming the one folder given is no -o: the results go beside their sources.
        if (settings.inputs.size() == 1 && settings.inputs[0].ends_with('/') &&
            same_file(settings.inputs[0], settings.output_folder))
            settings.output_folder.clear();
    }
    if (settings.jobs == 0)
        settings.jobs = available_cores();
    const int status = run_batch(settings);
    if (settings.signal_ends == SignalEnds::by_the_signal && stop_signal() != 0)
        end_by_signal(stop_signal());
    return status;
}
