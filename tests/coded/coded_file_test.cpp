// Coded texture files on disk: what the reader refuses, and the writer's all-or-nothing replace.
#include "coded/coded_texture.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/unprivileged.h"

namespace {

namespace fs = std::filesystem;

// Exercises reading, writing and exporting coded texture files on a real file system. SetUp gives
// each CodedFile test a fresh temporary folder and a valid texture; the test then works on names
// inside that folder, and listing shows whether a failed or finished write left a stray file.
// Tests that change mode bits, the file size limit or a signal handler put them back themselves,
// and TearDown makes the folder writable again before removing it. The seed test at the end uses
// no temporary folder: it reads the corpus in the source tree.
class CodedFile : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X's in place, so it must be given the string's own writable
        // buffer, and folder is set only once the directory exists.
        std::string pattern = (fs::temp_directory_path() / "palettise-coded-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        texture = std::make_unique<CodedTexture>();
        // Green holds e and blue is always 0x40, so the 256 entries all differ and none is black,
        // which the format refuses.
        for (int e = 0; e < coded_palette_size; ++e)
            texture->palette[e] = 0xF8000000u | uint32_t(e) << 8 | 0x40;
        // Every block must be valid. The windows run through the even numbers 0 to 252 and start
        // over (b = 126 gives 252, b = 127 gives 0). The | 3u gives pixel 0 index 3, which a
        // transparent block must contain; the product wraps modulo 2^32 and merely varies the
        // other indices.
        for (int b = 0; b < coded_block_count; ++b)
            texture->blocks[b] = {uint8_t(2 * (b % 127)), b % 3 == 0,
                                  uint32_t(b) * 2654435761u | 3u};
    }
    void TearDown() override
    {
        // A failed ASSERT can end a test while the folder is still read-only, and nothing can be
        // deleted from it then, so the mode is restored first. The error_code overloads keep a
        // failed cleanup from throwing.
        std::error_code ignored;
        fs::permissions(folder, fs::perms::owner_all, ignored);
        fs::remove_all(folder, ignored);
    }

    std::string path(const std::string& name) const { return (folder / name).string(); }
    std::vector<uint8_t> file_bytes(const std::string& name) const
    {
        std::ifstream in(path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void put_file(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        std::ofstream out(path(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    // Names in the folder: a failed write must leave no temporary behind.
    std::vector<std::string> listing() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        // directory_iterator returns entries in no fixed order; the tests compare against exact
        // lists.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path folder;
    std::unique_ptr<CodedTexture> texture;
};

// Two textures count as equal when they serialise to the same bytes, so this comparison rests on
// coded_texture_bytes and leaves out any padding in the structs.
bool same_texture(const CodedTexture& a, const CodedTexture& b)
{
    std::array<uint8_t, coded_file_bytes> x, y;
    coded_texture_bytes(a, x);
    coded_texture_bytes(b, y);
    return x == y;
}

TEST_F(CodedFile, WrittenFileIsTheTexturesBytesAndReadsBack)
{
    ASSERT_EQ(check_coded_texture(*texture), CodedResult::ok);
    ASSERT_EQ(write_coded_texture(path("a.coded"), *texture), CodedResult::ok);
    std::array<uint8_t, coded_file_bytes> expected;
    coded_texture_bytes(*texture, expected);
    const std::vector<uint8_t> written = file_bytes("a.coded");
    // With both end iterators given, std::equal also compares the lengths, so a file with missing
    // or trailing bytes fails here.
    EXPECT_TRUE(std::equal(written.begin(), written.end(), expected.begin(), expected.end()));
    auto back = std::make_unique<CodedTexture>();
    ASSERT_EQ(read_coded_texture(path("a.coded"), *back), CodedResult::ok);
    EXPECT_TRUE(same_texture(*back, *texture));
    EXPECT_EQ(listing(), std::vector<std::string>{"a.coded"});
}

TEST_F(CodedFile, ReaderRefusesWhatIsNoCodedFile)
{
    std::array<uint8_t, coded_file_bytes> bytes;
    coded_texture_bytes(*texture, bytes);
    const std::vector<uint8_t> good(bytes.begin(), bytes.end());
    // Length 8 is the header alone and 1032 the header and palette without any block. resize cuts
    // the good bytes or pads them with 0x41, so what is kept of them is valid and the length is
    // the only fault.
    for (size_t length : {size_t(0), size_t(1), size_t(8), size_t(1032), coded_file_bytes - 1,
                          coded_file_bytes + 1, size_t(100000)}) {
        std::vector<uint8_t> other = good;
        other.resize(length, 0x41);
        put_file("cut", other);
        EXPECT_EQ(read_coded_texture(path("cut"), *texture), CodedResult::wrong_length) << length;
    }
    // The length stays right and one letter changes (PMTC for PLTC), so only the magic can be the
    // reason.
    std::vector<uint8_t> bad_magic = good;
    bad_magic[1] = 'M';
    put_file("magic", bad_magic);
    EXPECT_EQ(read_coded_texture(path("magic"), *texture), CodedResult::wrong_magic);

    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(path("folder").c_str(), 0700), 0);
    // These names reach past a plain failed open. A blocking open of the pipe would hang, as no
    // process writes to it; /dev/null opens but is no regular file, and must not come back as
    // wrong_length. The last name holds a NUL byte: cut there, it would name the existing file
    // "magic" and give wrong_magic.
    const std::string cases[] = {path("missing"), path("folder"), path("pipe"), "/dev/null",
                                 path("magic") + std::string(1, '\0') + "x"};
    for (const std::string& name : cases)
        EXPECT_EQ(read_coded_texture(name, *texture), CodedResult::cannot_open) << name;
}

TEST_F(CodedFile, ReplacingKeepsThePermissionBitsAndAnInvalidTextureIsNotWritten)
{
    put_file("old.coded", {1, 2, 3});
    // chmod sets the bits exactly, whatever the umask made of them when the file was created.
    ASSERT_EQ(chmod(path("old.coded").c_str(), 0640), 0);
    ASSERT_EQ(write_coded_texture(path("old.coded"), *texture), CodedResult::ok);
    struct stat status;
    ASSERT_EQ(stat(path("old.coded").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    EXPECT_EQ(file_bytes("old.coded").size(), coded_file_bytes);

    // Window 3 is odd, and windows must be even. The refusal has to come before any file is
    // created, both over an old name and for a new one.
    texture->blocks[17].window = 3;
    EXPECT_EQ(write_coded_texture(path("old.coded"), *texture), CodedResult::window_out_of_range);
    EXPECT_EQ(write_coded_texture(path("new.coded"), *texture), CodedResult::window_out_of_range);
    EXPECT_EQ(listing(), std::vector<std::string>{"old.coded"});
}

TEST_F(CodedFile, ExportWritesNothingForAResultItsPaletteCannotGive)
{
    auto result = create_image(256, 256);
    ASSERT_TRUE(result);
    // 256 is a multiple of 4, so i % 4 equals the column within a block, and every block row shows
    // entries 0 1 2 3.
    for (int i = 0; i < 256 * 256; ++i)
        result->pixels[i] = texture->palette[i % 4];  // window 0 gives every block
    ASSERT_EQ(export_coded_texture(path("a.coded"), texture->palette, *result), CodedResult::ok);
    // Pixel 1000 is column 232 of row 3; this single pixel makes the whole export fail.
    result->pixels[1000] = 0x00FFFFFF;  // in no window
    EXPECT_EQ(export_coded_texture(path("b.coded"), texture->palette, *result),
              CodedResult::not_reproducible);
    EXPECT_EQ(listing(), std::vector<std::string>{"a.coded"});
}

TEST_F(CodedFile, TargetsThatCannotBeWrittenLeaveNothingBehind)
{
    ASSERT_EQ(mkdir(path("folder").c_str(), 0700), 0);
    // A directory, a missing parent, a name ending in a slash, and a name with a NUL byte. Cut at
    // the NUL, the last would create a file "a", which the listing below would show.
    const std::string cases[] = {path("folder"), path("missing/a.coded"), path("ends/"),
                                 path("a") + std::string(1, '\0') + "b"};
    for (const std::string& name : cases)
        EXPECT_EQ(write_coded_texture(name, *texture), CodedResult::cannot_open) << name;
    EXPECT_EQ(listing(), std::vector<std::string>{"folder"});
    if (geteuid() != 0) {  // root writes into a read-only folder all the same
        ASSERT_EQ(chmod(folder.c_str(), 0500), 0);
        EXPECT_EQ(write_coded_texture(path("b.coded"), *texture), CodedResult::cannot_open);
        ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
        EXPECT_EQ(listing(), std::vector<std::string>{"folder"});
    }
}

TEST_F(CodedFile, WriteCutShortKeepsTheOldFile)
{
    put_file("old.coded", {9, 8, 7});
    // A file size limit below the format's size makes the write fail part way.
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going over the limit raises SIGXFSZ, whose default action ends the process; ignored, the
    // write returns an error instead. Only the soft limit is lowered, to 4096 of the 25608 bytes
    // needed, so that it can be raised again without privileges.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const CodedResult result = write_coded_texture(path("old.coded"), *texture);
    // The limit holds for the whole process, including any file the test output goes to, so it is
    // lifted before the first check can print a failure.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(result, CodedResult::write_failed);
    EXPECT_EQ(file_bytes("old.coded"), (std::vector<uint8_t>{9, 8, 7}));
    EXPECT_EQ(listing(), std::vector<std::string>{"old.coded"});
}

// Runs write_coded_texture in a child process, as the user nobody when this process is root
// (mode bits do not stop root); none when the child could not run it.
std::optional<CodedResult> write_unprivileged(const std::string& name, const CodedTexture& coded)
{
    // The child's result comes back as an int, hence the casts both ways. The files it writes are
    // visible to this process afterwards.
    const std::optional<int> result =
        run_unprivileged([&] { return int(write_coded_texture(name, coded)); });
    if (!result)
        return std::nullopt;
    return CodedResult(*result);
}

TEST_F(CodedFile, WritesOverAnExistingFileInPlaceWhenTheFolderAllowsNoNewFile)
{
    // A folder where no temporary can be made (mode 0555) still lets an earlier coded file of the
    // writer's own take the new bytes in place; a new name there cannot be created at all. As
    // root the writer is nobody, so the file is made nobody's.
    put_file("old.coded", {1, 2, 3});
    ASSERT_EQ(chmod(path("old.coded").c_str(), 0666), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(path("old.coded").c_str(), 65534, 65534), 0);
    }
    struct stat before;
    ASSERT_EQ(stat(path("old.coded").c_str(), &before), 0);
    // Read and search stay open to everyone, because the child may run as another user and still
    // has to reach the file by its path.
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    const std::optional<CodedResult> in_place = write_unprivileged(path("old.coded"), *texture);
    const std::optional<CodedResult> fresh = write_unprivileged(path("new.coded"), *texture);
    // Both writes are done before the folder is opened up again, and the results are looked at
    // only after that.
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    if (!in_place || !fresh)
        GTEST_SKIP() << "running as root without the means to become nobody";
    EXPECT_EQ(*in_place, CodedResult::ok);
    EXPECT_EQ(*fresh, CodedResult::cannot_open);
    std::array<uint8_t, coded_file_bytes> expected;
    coded_texture_bytes(*texture, expected);
    const std::vector<uint8_t> written = file_bytes("old.coded");
    EXPECT_TRUE(std::equal(written.begin(), written.end(), expected.begin(), expected.end()));
    struct stat after;
    ASSERT_EQ(stat(path("old.coded").c_str(), &after), 0);
    // A temporary renamed over the old name would have its own inode; the same number shows that
    // the bytes went into the existing file.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file itself, not a replacement";
    EXPECT_EQ(after.st_mode & 0777, 0666u);
    EXPECT_EQ(listing(), std::vector<std::string>{"old.coded"});
}

}  // namespace

namespace {

TEST(CodedSeeds, EverySeedWrittenFromTheFormatPageIsReadAndDecoded)
{
    // The seeds were written by fuzz/make_coded_corpus.py, from docs/coded-format.md alone.
    const fs::path folder = fs::path(PALETTISE_TEST_DATA) / ".." / ".." / "fuzz" / "coded_corpus";
    size_t seeds = 0;
    auto coded = std::make_unique<CodedTexture>();
    auto image = create_image(256, 256);
    ASSERT_TRUE(image);
    for (const auto& entry : fs::directory_iterator(folder)) {
        SCOPED_TRACE(entry.path().filename().string());
        ++seeds;
        ASSERT_EQ(read_coded_texture(entry.path().string(), *coded), CodedResult::ok);
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), {}};
        std::array<uint8_t, coded_file_bytes> bytes;
        coded_texture_bytes(*coded, bytes);
        // Reading and serialising again must give the seed's exact bytes, so no field may be
        // dropped or normalised on the way.
        EXPECT_TRUE(std::equal(file.begin(), file.end(), bytes.begin(), bytes.end()));
        EXPECT_EQ(decode_coded_texture(*coded, *image), CodedResult::ok);
    }
    // An empty folder would pass without a single check. A folder that does not exist already
    // throws from directory_iterator.
    EXPECT_GT(seeds, 0u) << "the seed corpus in fuzz/coded_corpus is missing";
}

}  // namespace
