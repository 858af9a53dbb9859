#include "driver/support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "image/image.h"
#include "optimiser/texture_job.h"
#include "optimiser/worker.h"
#include "platform/random.h"

extern char** environ;

namespace fs = std::filesystem;

TempFolder::TempFolder()
{
    std::string pattern = (fs::temp_directory_path() / "palettise-driver-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
        return;
    }
    // The program names its folder from its real path, so compare against that.
    path = fs::canonical(buffer.data()).string();
}

TempFolder::~TempFolder()
{
    if (!path.empty()) {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
}

Installation::Installation()
{
    exe = root.path + "/palettise";
    std::error_code error;
    fs::create_hard_link(PALETTISE_EXE, exe, error);
    if (error) {
        fs::copy_file(PALETTISE_EXE, exe, error);
        EXPECT_FALSE(error) << "cannot copy the executable: " << error.message();
        fs::permissions(exe, fs::perms::owner_all, fs::perm_options::add, error);
    }
    fs::create_directory(root.path + "/DazIruv2");
    folder = root.path + "/DazIruv2/";
}

void write_texture(const std::string& path, const std::function<uint32_t(int, int)>& colour)
{
    std::optional<Image> image = create_image(256, 256);
    ASSERT_TRUE(image);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
            image_row(*image, y)[x] = colour(x, y);
    ASSERT_EQ(write_bmp(path, *image), bmp_ok) << path;
}

std::string read_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

bool file_exists(const std::string& path)
{
    std::error_code ignored;
    return fs::exists(path, ignored);
}

void start_child(Child& child, const std::string& exe,
                 const std::vector<std::pair<std::string, std::string>>& environment)
{
    child.out_path = child.logs.path + "/stdout";
    child.err_path = child.logs.path + "/stderr";

    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string variable = *entry;
        bool replaced = false;
        for (const auto& [name, value] : environment)
            replaced = replaced || variable.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced)
            variables.push_back(variable);
    }
    for (const auto& [name, value] : environment)
        if (!value.empty())
            variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, child.out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, child.err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string exe_copy = exe;
    char* argv[] = {exe_copy.data(), nullptr};
    int error = posix_spawn(&child.pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        child.pid = -1;
        ADD_FAILURE() << "cannot start " << exe << ": " << std::strerror(error);
    }
}

bool wait_until(const std::function<bool()>& predicate, double timeout_seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    for (;;) {
        if (predicate())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

RunOutcome finish_child(Child& child, double timeout_seconds)
{
    RunOutcome outcome;
    if (child.pid <= 0)
        return outcome;
    int status = 0;
    outcome.ended = wait_until([&] { return waitpid(child.pid, &status, WNOHANG) == child.pid; },
                               timeout_seconds);
    if (!outcome.ended) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, &status, 0);
    }
    child.pid = -1;
    if (WIFEXITED(status))
        outcome.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        outcome.signal = WTERMSIG(status);
    outcome.out = read_bytes(child.out_path);
    outcome.err = read_bytes(child.err_path);
    return outcome;
}

std::string child_output(const Child& child)
{
    return read_bytes(child.out_path);
}

RunOutcome run_headless(const Installation& installation, double timeout_seconds)
{
    Child child;
    start_child(child, installation.exe, {{"SDL_VIDEODRIVER", "dummy"}, {"DISPLAY", ""}});
    return finish_child(child, timeout_seconds);
}

std::string search_alone(const std::string& path, int load_number)
{
    Rng rng;
    for (int i = 0; i < 512 * load_number; ++i)
        next_random(rng);
    TextureJob job;
    if (!load_job(job, path, rng)) {
        ADD_FAILURE() << "cannot load " << path;
        return {};
    }
    // A thread of its own, so the worker's generator starts from its default state as in a run.
    std::thread worker(run_worker, &job);
    worker.join();
    TempFolder scratch;
    std::string result_path = scratch.path + "/result.bmp";
    EXPECT_EQ(write_bmp(result_path, *job.result), bmp_ok);
    return read_bytes(result_path);
}
