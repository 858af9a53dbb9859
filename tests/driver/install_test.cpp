// The program as installed: into a staging prefix by CMake, and as a Debian package by CPack.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "driver/options.h"
#include "driver/support.h"
#include "optimiser/texture_job.h"

namespace {

namespace fs = std::filesystem;

// Runs a shell command; its standard output, and its status through status.
std::string shell(const std::string& command, int& status)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        // No child was started, so there is no exit status to report; -1 makes a caller's
        // comparison with 0 fail.
        status = -1;
        return output;
    }
    char buffer[4096];
    size_t n;
    // Appending by count keeps zero bytes and a short last block. The loop ends when fread returns
    // 0, at the end of the output or on a read error.
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    // pclose waits for the command and gives its wait status, not the bare exit code: on Linux an
    // exit code of 2 arrives as 512. Callers therefore only compare it with 0.
    status = pclose(pipe);
    return output;
}

// Inside single quotes the shell leaves spaces, dollar signs and backslashes as they are, so a
// path stays one argument.
std::string shell_quoted(const std::string& text) { return "'" + text + "'"; }

TEST(Install, InstalledProgramRunsOnAFolderArgument)
{
    TempFolder prefix;
    int status = 0;
    std::string log =
        shell(shell_quoted(PALETTISE_CMAKE) + " --install " + shell_quoted(PALETTISE_BUILD_DIR) +
                  " --prefix " + shell_quoted(prefix.path()) + " 2>&1",
              status);
    // Fatal, since the rest of the test needs the installed tree; 2>&1 in the command brings
    // CMake's errors into the log shown here.
    ASSERT_EQ(status, 0) << log;
    const std::string exe = prefix.path() + "/bin/palettise";
    struct stat info;
    ASSERT_EQ(stat(exe.c_str(), &info), 0) << log;
    EXPECT_TRUE(info.st_mode & S_IXUSR);
    // Nothing beside it to work on: the folder argument is the way to textures.
    EXPECT_FALSE(file_exists(prefix.path() + "/bin/DazIruv2"));
    // The manual page, made from the help: its options are the help's.
    const std::string manual =
        shell("gzip -dc " + shell_quoted(prefix.path() + "/share/man/man1/palettise.1.gz"), status);
    EXPECT_EQ(status, 0) << "the manual page is not there, compressed";
    EXPECT_NE(manual.find(".TH PALETTISE \"1\""), std::string::npos) << manual.substr(0, 200);
    // The page is roff source, where an option's hyphens are written \-, so --decode is looked for
    // as \-\-decode.
    for (const char* option : {"\\-\\-decode", "\\-\\-force", "\\-\\-quiet", "Exit status"})
        EXPECT_NE(manual.find(option), std::string::npos) << option;

    TempFolder textures;
    // One flat colour for each 32 by 32 block: the pixel (40, 70) has x / 32 = 1 and y / 32 = 2,
    // giving 0x200000 + 0x4000, so 0xFF204000. Coordinates below 256 keep both steps within their
    // own colour bytes.
    write_texture(textures.path() + "/t.bmp", [](int x, int y) {
        return 0xFF000000u | uint32_t((x / 32) * 0x200000 + (y / 32) * 0x2000);
    });
    ChildOptions options;
    options.arguments = {textures.path(), "--no-wait"};
    for (const auto& variable : headless_environment())
        options.environment.push_back(variable);
    Child child;
    start_child_with(child, exe, options);
    RunOutcome run = finish_child(child, 300);
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(without_summary(run.err), "");
    // Only the start of the line is compared, so what follows the two paths may vary.
    EXPECT_TRUE(run.out.starts_with(
        result_line_start(textures.path() + "/t.bmp", textures.path() + "/t.bmp.bmp")))
        << run.out;
    // The expected bytes are computed in the test's own process, so the installed program must
    // match them byte for byte.
    EXPECT_EQ(read_bytes(textures.path() + "/t.bmp.bmp"),
              search_alone(textures.path() + "/t.bmp", 0));
}

TEST(Install, DebianPackageHoldsTheProgramAndNamesItsLibraries)
{
    int status = 0;
    // The && gives status 0 only when both tools are found.
    shell("command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null", status);
    if (status != 0)
        GTEST_SKIP() << "dpkg-deb or dpkg-shlibdeps is not installed";
    TempFolder out;
    // CPack reads its configuration from the current folder, hence the cd, which affects only the
    // child shell. -B sends the package to the temporary folder.
    std::string log =
        shell("cd " + shell_quoted(PALETTISE_BUILD_DIR) + " && " + shell_quoted(PALETTISE_CPACK) +
                  " -G DEB -B " + shell_quoted(out.path()) + " 2>&1",
              status);
    ASSERT_EQ(status, 0) << log;
    // Stays empty when CPack leaves no .deb, which the assertion below catches.
    std::string package;
    for (const auto& entry : fs::directory_iterator(out.path()))
        if (entry.path().extension() == ".deb")
            package = entry.path().string();
    ASSERT_FALSE(package.empty()) << log;
    const std::string contents = shell("dpkg-deb -c " + shell_quoted(package), status);
    // The listing puts the path last on its line, so the newline in the pattern rules out a longer
    // name that merely begins the same way.
    EXPECT_NE(contents.find("./usr/bin/palettise\n"), std::string::npos) << contents;
    // The manual page compressed, and the documents the help points to, the copyright and the
    // changelog beside the README.
    for (const char* file :
         {"./usr/share/man/man1/palettise.1.gz", "./usr/share/doc/palettise/README.md",
          "./usr/share/doc/palettise/copyright", "./usr/share/doc/palettise/changelog.gz",
          "./usr/share/doc/palettise/docs/coded-format.md",
          "./usr/share/doc/palettise/docs/pipelines.md",
          "./usr/share/doc/palettise/docs/pipelines/Makefile"})
        EXPECT_NE(contents.find(std::string(file) + "\n"), std::string::npos) << file << contents;
    const std::string readme = read_bytes(PALETTISE_SOURCE_DIR "/README.md");
    // A mention in either the help or the README is enough.
    for (const char* document : {"docs/coded-format.md", "docs/pipelines.md"})
        EXPECT_TRUE(std::string(usage_text()).find(document) != std::string::npos ||
                    readme.find(document) != std::string::npos)
            << document << " is pointed to by nothing";
    // No error of lintian's.
    shell("command -v lintian >/dev/null", status);
    if (status == 0) {
        const std::string findings =
            shell("lintian --no-tag-display-limit " + shell_quoted(package) + " 2>&1", status);
        // An error line starts with "E: ". This finds it after a newline, and the next check
        // covers the very first line, which has none before it. Warnings, marked "W: ", pass.
        EXPECT_EQ(findings.find("\nE: "), std::string::npos) << findings;
        EXPECT_FALSE(findings.starts_with("E: ")) << findings;
    } else {
        // Unlike the missing dpkg tools, which skip the test, a missing lintian fails it, though
        // the dependency checks below still run.
        ADD_FAILURE() << "lintian is not installed (scripts/setup.sh installs it)";
    }
    const std::string depends = shell("dpkg-deb -f " + shell_quoted(package) + " Depends", status);
    // Matching the bare name lets the version bounds in the field differ.
    EXPECT_NE(depends.find("libc6"), std::string::npos) << depends;
    EXPECT_NE(depends.find("libstdc++6"), std::string::npos) << depends;
    EXPECT_NE(depends.find("libspng0"), std::string::npos) << depends;  // the PNG reader and writer
    EXPECT_NE(depends.find("libjpeg62-turbo"), std::string::npos) << depends;  // the JPEG reader
#ifdef PALETTISE_HAVE_SDL2
    EXPECT_NE(depends.find("libsdl2-2.0-0"), std::string::npos) << depends;
#endif
}

}  // namespace
