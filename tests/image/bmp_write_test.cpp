/*
 * Checks write_bmp from the bytes it stores to the state of the folder after it fails, is refused
 * or is killed. The first tests compare files with seeded random images and read them back through
 * read_bmp, in the 24-bit layout and in the raw dump. The later ones look at the folder's listing
 * and the old file's bytes, so a stray temporary or a half-written target shows up. Umask and file
 * size limit belong to the whole process and are put back before a test goes on; a death or a
 * change of user happens in a child process.
 */
#include "image/bmp_fixture.h"

#include "common/die_at_rename.h"
#include "common/unprivileged.h"
#include "image/atomic_file.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <random>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace fixture;

namespace {

// The same seed gives the same pixels on every run, since the standard fixes the output of
// std::mt19937. Alpha is random too, so a test that expects it dropped or kept meets values other
// than 0xFF. Only the first `width` pixels of a row are set; padding within the pitch stays as
// make_image left it.
Image random_image(int width, int height, uint32_t seed)
{
    Image image = make_image(width, height);
    std::mt19937 generator(seed);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image_row(image, y)[x] = uint32_t(generator());
    return image;
}

// GoogleTest builds a new fixture object for each test, so each starts with its own folder and may
// compare the whole listing with just the names it made itself.
class BmpWriter : public ::testing::Test {
protected:
    TempFolder dir;
};

TEST_F(BmpWriter, WritesTheExactBytesOfA256Square)
{
    Image image = random_image(256, 256, 1);
    image_row(image, 0)[255] = 0x80123456;  // alpha is dropped, blue green red in that order
    const std::string path = dir.file("out.bmp");
    ASSERT_EQ(write_bmp(path, image), ImageResult::ok);
    const Bytes file = read_file(path);
    // 54 header bytes and 256 rows of 256 * 3 = 768 bytes. 768 is already a multiple of 4, so no
    // row has padding.
    ASSERT_EQ(file.size(), 196662u);
    // Fields are little-endian: 36 00 03 00 is 0x00030036 = 196662, the file size, and the 0x36 at
    // offset 10 is 54, where the pixels start.
    const Bytes header = {
        0x42, 0x4D, 0x36, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x36, 0x00,
        0x00, 0x00,                                                              // file header
        0x28, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,  // 40, 256, 256
        0x01, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00,  // 1, 24, 0, 196608
        0x12, 0x0B, 0x00, 0x00, 0x12, 0x0B, 0x00, 0x00,                          // 2834 per metre
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    };
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 54), header);
    // The first stored pixel is the bottom-left one, the last the top-right one.
    const uint32_t bottom_left = image_row(image, 255)[0];
    EXPECT_EQ(file[54], uint8_t(bottom_left));
    EXPECT_EQ(file[55], uint8_t(bottom_left >> 8));
    EXPECT_EQ(file[56], uint8_t(bottom_left >> 16));
    EXPECT_EQ(Bytes(file.end() - 3, file.end()), (Bytes{0x56, 0x34, 0x12}));
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            // Rows are stored bottom up: y = 255 starts at byte 54, and y = 0 at 54 + 255 * 768 =
            // 195894.
            const size_t at = 54 + size_t(255 - y) * 768 + size_t(x) * 3;
            const uint32_t pixel = image_row(image, y)[x];
            ASSERT_EQ(file[at] | file[at + 1] << 8 | file[at + 2] << 16, int(pixel & 0xFFFFFF))
                << x << "," << y;
        }
}

TEST_F(BmpWriter, PadsRowsToAMultipleOfFourBytes)
{
    struct Case {
        int width;
        int height;
        uint32_t row_size;
    };
    // The row size is width * 3 rounded up to a multiple of 4: 5 pixels take 15 bytes and 1 of
    // padding, 2 take 6 and 2, 7 take 21 and 3. Between them the cases have each possible padding
    // from 1 to 3 bytes; the 256 square above has none.
    for (const Case& c :
         {Case{5, 3, 16}, Case{1, 1, 4}, Case{2, 2, 8}, Case{3, 4, 12}, Case{7, 2, 24}}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        Image image = random_image(c.width, c.height, 2);
        const std::string path = dir.file("pad.bmp");
        ASSERT_EQ(write_bmp(path, image), ImageResult::ok);
        const Bytes file = read_file(path);
        ASSERT_EQ(file.size(), 54 + c.row_size * c.height);
        // The header must count the padding as well. For 5x3 the image size at offset 34 is 16 * 3
        // = 48, not 45, and the file size at offset 2 is 102.
        EXPECT_EQ(get_u32(file, 2), file.size());
        EXPECT_EQ(get_u32(file, 18), uint32_t(c.width));
        EXPECT_EQ(get_u32(file, 22), uint32_t(c.height));
        EXPECT_EQ(get_u32(file, 34), c.row_size * c.height);
        for (int s = 0; s < c.height; ++s)
            for (uint32_t pad = uint32_t(c.width) * 3; pad < c.row_size; ++pad)
                EXPECT_EQ(file[54 + s * c.row_size + pad], 0) << "row " << s;
    }
}

TEST_F(BmpWriter, RoundTripsColoursThroughTheReader)
{
    struct Case {
        int width;
        int height;
    };
    for (const Case& c : {Case{256, 256}, Case{5, 3}, Case{1, 1}, Case{7, 2}, Case{33, 17}}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        Image image = random_image(c.width, c.height, 3);
        // All three names must select the 24-bit layout. A dump would bring the random alpha back
        // and fail the comparison below, which expects 0xFF for every pixel.
        for (const char* name : {"round.bmp", "ROUND.BMP", "round.png.Bmp"}) {
            ASSERT_EQ(write_bmp(dir.file(name), image), ImageResult::ok);
            Image back = make_image(c.width, c.height);
            ASSERT_EQ(read_bmp(dir.file(name), back), ImageResult::ok);
            for (int y = 0; y < c.height; ++y)
                for (int x = 0; x < c.width; ++x)
                    ASSERT_EQ(image_row(back, y)[x], 0xFF000000u | image_row(image, y)[x])
                        << name << " " << x << "," << y;
        }
    }
}

TEST_F(BmpWriter, ChoosesTheLayoutByTheTextAfterTheLastDot)
{
    struct Case {
        const char* name;
        bool bmp;
    };
    // The name ".bmp" counts as BMP although std::filesystem would see no extension in it. In
    // "x.bmp.d/plain" the only dots are in the folder's name, which must not decide the layout.
    const Case cases[] = {{"a.bmp", true},     {"a.BMP", true},      {"a.bMp", true},
                          {"a.tga.bmp", true}, {"a.bmp.bak", false}, {"a.bmpx", false},
                          {"a.bm", false},     {"plain", false},     {"a.", false},
                          {"a.png", false},    {".bmp", true},       {"x.bmp.d/plain", false}};
    std::filesystem::create_directory(dir.file("x.bmp.d"));
    Image image = random_image(4, 3, 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(write_bmp(dir.file(c.name), image), ImageResult::ok);
        const Bytes file = read_file(dir.file(c.name));
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(file[0], c.bmp ? 'B' : 0xFE);
        // Four pixels are 12 bytes a row in the BMP with no padding, so 54 + 36 = 90 bytes. The
        // dump has its 5-byte head and 16 bytes a row, so 53.
        EXPECT_EQ(file.size(), c.bmp ? 54u + 12 * 3 : 5u + 16 * 3);
    }
}

TEST_F(BmpWriter, DumpRoundTripsEveryPixelByte)
{
    // Width 5 has a padded pitch: the dump carries the whole storage, alpha and all.
    for (int width : {5, 8, 256}) {
        SCOPED_TRACE(width);
        Image image = random_image(width, 3, 5);
        const std::string path = dir.file("dump.raw");
        ASSERT_EQ(write_bmp(path, image), ImageResult::ok);
        const Bytes file = read_file(path);
        const size_t storage = size_t(image.pitch) * 3;
        ASSERT_EQ(file.size(), 5 + storage);
        EXPECT_EQ(file[0], 0xFE);
        EXPECT_EQ(get_u32(file, 1), storage);
        // The dump's head is only the marker and a byte count, with no width or height, so the
        // image that receives it is made in the same size beforehand.
        Image back = make_image(width, 3);
        ASSERT_EQ(read_bmp(path, back), ImageResult::ok);
        EXPECT_EQ(back.width, width);
        EXPECT_EQ(back.pitch, image.pitch);
        // Comparing the whole storage takes in alpha and the padding at the end of each row, which
        // a pixel by pixel comparison would pass over.
        EXPECT_EQ(std::memcmp(back.pixels, image.pixels, storage), 0);
    }
}

TEST_F(BmpWriter, ReplacesAnExistingFileWholeAndKeepsItsMode)
{
    const std::string path = dir.file("old.bmp");
    // The old file is longer than the new one, 300000 bytes against 196662, so writing over it
    // without cutting it would leave a tail that the size check below finds.
    write_file(path, Bytes(300000, 0x77));
    // 0640 is not what a new file gets under the common umask 022, which is 0644, so the mode
    // found afterwards has to come from the old file.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    Image image = random_image(256, 256, 6);
    ASSERT_EQ(write_bmp(path, image), ImageResult::ok);
    EXPECT_EQ(read_file(path).size(), 196662u);
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    EXPECT_EQ(dir.listing(), std::vector<std::string>{"old.bmp"});
}

TEST_F(BmpWriter, NewFileModeIsTheUsualLessTheUmask)
{
    Image image = random_image(2, 2, 7);
    for (mode_t mask : {mode_t(022), mode_t(077), mode_t(002)}) {
        SCOPED_TRACE(mask);
        // The umask belongs to the whole process. It is put back before the first ASSERT, which
        // would otherwise leave the test with the changed mask still set for those that follow.
        const mode_t previous = umask(mask);
        // Each mask gets a name of its own (022 is 18 in decimal, so mode18.bmp): an existing file
        // would keep its old mode and hide the effect of the mask.
        const std::string path = dir.file("mode" + std::to_string(mask) + ".bmp");
        const WriteResult result = write_bmp(path, image);
        umask(previous);
        ASSERT_EQ(result, ImageResult::ok);
        struct stat status;
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0666u & ~mask);
    }
}

TEST_F(BmpWriter, CannotCreateSaysWhyAndLeavesNothingBehind)
{
    Image image = random_image(4, 4, 8);
    write_file(dir.file("keep.bmp"), Bytes{1, 2, 3});
    std::filesystem::create_directory(dir.file("folder.bmp"));
    // Each case pairs a path with the errno the caller must be told. "slash/" does not exist, yet
    // a name that ends in a slash can only mean a folder, hence EISDIR and not ENOENT.
    const struct {
        std::string name;
        int system_error;
    } cases[] = {
        {dir.file("no/such/folder/out.bmp"), ENOENT},
        {dir.file("no-such-folder/out.raw"), ENOENT},
        {dir.file("folder.bmp"), EISDIR},  // a folder of that name
        {dir.file("slash/"), EISDIR},
        // Cut at the NUL, it would replace keep.bmp.
        {dir.file("keep.bmp") + std::string(1, '\0') + "x", EINVAL},
        {"", ENOENT},
    };
    const std::vector<std::string> before = dir.listing();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const WriteResult result = write_bmp(c.name, image);
        EXPECT_EQ(result, ImageResult::cannot_create);
        EXPECT_EQ(result.system_error, c.system_error) << std::strerror(result.system_error);
        EXPECT_EQ(write_result_text(result),
                  std::string("cannot create the file: ") + std::strerror(c.system_error));
        EXPECT_EQ(dir.listing(), before);
        EXPECT_EQ(read_file(dir.file("keep.bmp")), (Bytes{1, 2, 3}));
    }
}

// Runs write_bmp in a child process, as the user nobody when this process is root (mode bits do
// not stop root), and returns its result, or none when the child could not run it.
std::optional<ImageResult> write_unprivileged(const std::string& path, const Image& image)
{
    // Only an int comes back from the child, so the reason is carried over and system_error is
    // lost; callers can compare nothing but the ImageResult.
    const std::optional<int> result =
        run_unprivileged([&] { return int(write_bmp(path, image).reason); });
    if (!result)
        return std::nullopt;
    return ImageResult(*result);
}

TEST_F(BmpWriter, ReadOnlyFileOrFolderGivesCannotCreateAndStaysAsItWas)
{
    Image image = random_image(4, 4, 8);
    write_file(dir.file("keep.bmp"), Bytes{1, 2, 3});
    const std::vector<std::string> before = dir.listing();
    // For an ordinary user the folder is writable, and a rename could replace the file whatever
    // its mode. The refusal therefore has to come from the 0444 of the file itself.
    ASSERT_EQ(chmod(dir.file("keep.bmp").c_str(), 0444), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::optional<ImageResult> read_only_file =
        write_unprivileged(dir.file("keep.bmp"), image);
    if (!read_only_file)
        GTEST_SKIP() << "running as root without the means to become nobody";
    EXPECT_EQ(*read_only_file, ImageResult::cannot_create);
    EXPECT_EQ(read_file(dir.file("keep.bmp")), (Bytes{1, 2, 3}));
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    // An empty optional compares unequal to any result, so a child that cannot run fails the test
    // here; the skip above has already dealt with systems where it never can.
    EXPECT_EQ(write_unprivileged(dir.file("new.bmp"), image), ImageResult::cannot_create);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    EXPECT_EQ(dir.listing(), before);
}

// Makes every write past `bytes` fail with EFBIG for the life of the object, like a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // By default SIGXFSZ ends the process at the first write past the limit. Ignored, it lets
        // the write fail with EFBIG instead, so this must come before the limit is lowered.
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        // Only the soft limit is lowered. A process without privileges can raise it back up to the
        // hard limit, but could not undo a lowered hard limit.
        limit.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        // The limit goes first and the handler second, the reverse of the constructor, so that no
        // write meets the low limit while the signal can kill the process.
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_handler_);
    }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    void (*previous_handler_)(int) = nullptr;
    bool ok_ = false;
};

TEST_F(BmpWriter, FailedWriteKeepsTheOldFileAndRemovesTheTemporary)
{
    const Bytes old_bmp = {'B', 'M', 'o', 'l', 'd'};
    write_file(dir.file("result.bmp"), old_bmp);
    write_file(dir.file("result.raw"), old_bmp);
    Image image = random_image(256, 256, 9);
    {
        // 4096 bytes are far less than either layout needs here, 196662 for the BMP and over
        // 262144 for the dump, so each write breaks off part way. The limit holds for every file
        // the process writes, so the object lives only as long as this block.
        FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.ok());
        for (const char* name : {"result.bmp", "result.raw", "fresh.bmp"}) {
            SCOPED_TRACE(name);
            const WriteResult result = write_bmp(dir.file(name), image);
            EXPECT_EQ(result, ImageResult::write_failed);
            EXPECT_EQ(result.system_error, EFBIG);
            EXPECT_EQ(write_result_text(result),
                      std::string("write failed: ") + std::strerror(EFBIG));
        }
    }
    EXPECT_EQ(read_file(dir.file("result.bmp")), old_bmp);
    EXPECT_EQ(read_file(dir.file("result.raw")), old_bmp);
    EXPECT_EQ(dir.listing(), (std::vector<std::string>{"result.bmp", "result.raw"}));
    // With room again the same call succeeds.
    EXPECT_EQ(write_bmp(dir.file("result.bmp"), image), ImageResult::ok);
    EXPECT_EQ(read_file(dir.file("result.bmp")).size(), 196662u);
}

TEST_F(BmpWriter, UsesLongFileNamesWhole)
{
    // Longer than 259 characters: a reader or writer that cut the name there would use a
    // different file, one that must not appear.
    const std::filesystem::path folder = dir.file(std::string(200, 'd'));
    std::filesystem::create_directory(folder);
    // Each part stays below the 255 bytes that Linux file systems commonly allow for one name, 200
    // and 154, while the two together pass 259.
    const std::string path = (folder / (std::string(150, 'f') + ".bmp")).string();
    ASSERT_GT(path.size(), 259u);
    Image image = random_image(16, 16, 10);
    ASSERT_EQ(write_bmp(path, image), ImageResult::ok);
    Image back = make_image(16, 16);
    ASSERT_EQ(read_bmp(path, back), ImageResult::ok);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            ASSERT_EQ(image_row(back, y)[x], 0xFF000000u | image_row(image, y)[x]);
    EXPECT_FALSE(std::filesystem::exists(path.substr(0, 259)));
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++entries;
    // The count also catches a file under any other shortened name in this folder, not just the
    // cut at 259 characters.
    EXPECT_EQ(entries, 1u);
}

TEST_F(BmpWriter, EmptyImageWritesAHeaderOnly)
{
    // A default Image has no pixels, which must not count as an error: the BMP is its 54 header
    // bytes, the dump its marker and a length of zero.
    Image empty;
    ASSERT_EQ(write_bmp(dir.file("empty.bmp"), empty), ImageResult::ok);
    EXPECT_EQ(read_file(dir.file("empty.bmp")).size(), 54u);
    ASSERT_EQ(write_bmp(dir.file("empty.raw"), empty), ImageResult::ok);
    EXPECT_EQ(read_file(dir.file("empty.raw")), (Bytes{0xFE, 0, 0, 0, 0}));
}

// Whether the file system of the folder takes unnamed files.
bool takes_unnamed_files(const std::string& folder)
{
    // O_TMPFILE takes the path of a folder and makes a file in it without a name, so the probe
    // leaves nothing behind once the descriptor is closed.
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

TEST_F(BmpWriter, AWriterKilledMidFileLeavesNoFileBehind)
{
    if (!takes_unnamed_files(dir.path()))
        GTEST_SKIP() << "this file system refuses unnamed files; the named temporary is used";
    const Bytes old_bmp = {'B', 'M', 'o', 'l', 'd'};
    write_file(dir.file("old.bmp"), old_bmp);
    const std::vector<std::string> before = dir.listing();
    const Image image = random_image(256, 256, 11);
    for (const char* name : {"old.bmp", "new.bmp", "new.raw"}) {
        SCOPED_TRACE(name);
        // The child is ended by SIGXFSZ as its write passes 4 KiB, as a crash or SIGKILL would
        // end it: no handler, no clean-up.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            rlimit limit = {4096, 4096};
            // The default action of SIGXFSZ also dumps core; a core limit of zero keeps the
            // deliberate death from leaving a core file.
            rlimit no_core = {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            // An ignored signal stays ignored across fork, and the write would then fail with
            // EFBIG and be cleaned up in the normal way, which is not the case wanted here.
            std::signal(SIGXFSZ, SIG_DFL);
            setrlimit(RLIMIT_FSIZE, &limit);
            write_bmp(dir.file(name), image);
            // Reached only if the writer survived, and then the WIFSIGNALED check in the parent
            // fails. _exit runs no destructors or exit handlers, so the child does not touch the
            // fixture's folder or flush output buffered by the parent.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
        EXPECT_EQ(dir.listing(), before);
        EXPECT_EQ(read_file(dir.file("old.bmp")), old_bmp);
    }
}

// Where the folder allows no new file (mode 0555), or may not have the target replaced (sticky,
// and the name another user's), only a plain file of the writer's own with no other name is
// overwritten in place. A symbolic or hard link under the result's name would carry the bytes
// into a file outside the folder; such a write fails and every file stays as it was.
TEST_F(BmpWriter, WritesInPlaceOnlyOverAPlainFileOfItsOwn)
{
    enum class Target { own_file, others_file, link_to_own, hard_link_to_own };
    struct Case {
        const char* name;
        mode_t folder_mode;
        Target target;
        bool written;
    };
    const Case cases[] = {
        {"read-only folder, own file", 0555, Target::own_file, true},
        {"read-only folder, another user's file", 0555, Target::others_file, false},
        {"read-only folder, symbolic link", 0555, Target::link_to_own, false},
        {"read-only folder, hard link", 0555, Target::hard_link_to_own, false},
        {"sticky folder, another user's file", 01777, Target::others_file, false},
        {"sticky folder, another user's symbolic link", 01777, Target::link_to_own, false},
    };
    // As root the writer runs as nobody: "own" files are then nobody's, the others root's.
    const bool root = geteuid() == 0;
    const uid_t writer = root ? 65534 : geteuid();
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const Image image = random_image(16, 8, 12);
    const Bytes old_bytes(300, 0x77);
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only root can give files away. The sticky cases need root too, because the owner of a
        // sticky folder may replace any name in it, and a folder made by the writer would not hold
        // it back.
        if (!root && (c.target == Target::others_file || c.folder_mode == 01777)) {
            std::printf("skipped: '%s' needs a file or folder of another user\n", c.name);
            continue;
        }
        const std::string place = dir.file("case-" + std::to_string(k++));
        const std::string folder = place + "/folder";
        const std::string outside = place + "/outside.bmp";  // a file of the writer's own
        ASSERT_EQ(mkdir(place.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        write_file(outside, old_bytes);
        // The writer may write to this file, so permissions alone would not stop bytes that arrive
        // through a link; only the writer's own refusal keeps it unchanged.
        ASSERT_EQ(chown(outside.c_str(), writer, writer), 0);
        const std::string path = folder + "/result.bmp";
        switch (c.target) {
        case Target::own_file:
        case Target::others_file:
            write_file(path, old_bytes);
            // 0666 lets anyone write to the file, so in the others_file cases it is the owner that
            // must make the writer refuse, not the mode bits.
            ASSERT_EQ(chmod(path.c_str(), 0666), 0);
            if (c.target == Target::own_file) {
                ASSERT_EQ(chown(path.c_str(), writer, writer), 0);
            }
            break;
        case Target::link_to_own: ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0); break;
        case Target::hard_link_to_own: ASSERT_EQ(link(outside.c_str(), path.c_str()), 0); break;
        }
        // The mode is set last, since the set-up above has to create names in the folder, and with
        // chmod because the umask would trim the bits given to mkdir. It is opened again right
        // after the write, before any check can leave the loop.
        ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
        const std::optional<ImageResult> result = write_unprivileged(path, image);
        ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
        if (!result) {
            std::printf("skipped: cannot run as the user nobody here\n");
            continue;
        }
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"result.bmp"}) << "no temporary is left";
        EXPECT_TRUE(read_file(outside) == old_bytes) << "nothing outside the folder changes";
        if (!c.written) {
            EXPECT_EQ(*result, ImageResult::not_overwritable);
            EXPECT_TRUE(read_file(path) == old_bytes);
            struct stat status;
            // lstat looks at the name itself; stat would follow the link and report the file
            // outside. The name must still be a link exactly where the case made one.
            ASSERT_EQ(lstat(path.c_str(), &status), 0);
            EXPECT_EQ(S_ISLNK(status.st_mode), c.target == Target::link_to_own);
            continue;
        }
        EXPECT_EQ(*result, ImageResult::ok);
        Image back = make_image(16, 8);
        ASSERT_EQ(read_bmp(path, back), ImageResult::ok);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 16; ++x)
                ASSERT_EQ(image_row(back, y)[x], 0xFF000000u | image_row(image, y)[x]);
        // 54 + 48 * 8 = 438 bytes, more than the 300 that were there, so the file has to grow in
        // place.
        EXPECT_EQ(read_file(path).size(), 54u + 16 * 3 * 8);
        struct stat status;
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0666u);
        EXPECT_EQ(status.st_uid, writer) << "the file itself, not a replacement";
    }
}

// Sets the file's times as if it was last written that many minutes ago.
bool written_minutes_ago(const std::string& path, int minutes)
{
    const timespec past = {time(nullptr) - minutes * 60, 0};
    const timespec times[2] = {past, past};
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// A writer killed after its finished file got a temporary name and before the rename over the
// target leaves that temporary, whole. remove_stale_temporaries clears it, and nothing else:
// not a temporary of a running process or of another user, nor a name that is not quite ours.
TEST_F(BmpWriter, TemporaryLeftByAKillBeforeTheRenameIsClearedLater)
{
    const Bytes old_bmp = {'B', 'M', 'o', 'l', 'd'};
    write_file(dir.file("old.bmp"), old_bmp);
    const Image image = random_image(16, 8, 13);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit code 100 tells the parent that the filter could not be set up, which skips the
        // test. Code 0 means that write_bmp came back without dying at a rename, and that fails
        // the SIGSYS check.
        if (!die_at_next_rename())
            _exit(100);
        write_bmp(dir.file("old.bmp"), image);
        _exit(0);
    }
    int status = 0;
    // Waiting also reaps the child. Until then its pid would still exist as a zombie, and its
    // temporary could pass for one of a running process.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 100)
        GTEST_SKIP() << "the kernel refuses a filter that ends a process at its rename";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << status;
    const std::string dead = ".palettise-" + std::to_string(child) + "-";
    std::vector<std::string> left = dir.listing();
    ASSERT_EQ(left.size(), 2u);
    // The name holds the writer's pid, by which the clean-up can tell whose file it is. It is
    // looked for at index 0 because '.' sorts before the 'o' of old.bmp.
    ASSERT_TRUE(left[0].starts_with(dead) && left[0].ends_with(".tmp")) << left[0];
    EXPECT_EQ(read_file(dir.file(left[0])).size(), 54u + 16 * 3 * 8) << "whole, yet not in place";
    EXPECT_EQ(read_file(dir.file("old.bmp")), old_bmp);
    // Left by the kill a while ago: a temporary of this minute may be a live writer's on
    // another machine sharing the folder.
    ASSERT_TRUE(written_minutes_ago(dir.file(left[0]), 2));

    // What must stay: pid 1 always runs; a fresh temporary of the dead writer's; the others are
    // the dead writer's almost-names.
    const std::vector<std::string> kept = {
        ".palettise-1-0.tmp",
        dead + "11.tmp",
        dead + "7.tmp~",
        dead + "x.tmp",
        dead + ".tmp",
        ".palettise--7.tmp",
        ".palettise-99999999999-7.tmp",
        "palettise-" + std::to_string(child) + "-7.tmp",
    };
    for (const std::string& name : kept) {
        write_file(dir.file(name), Bytes{1});
        // All but one are made old enough to clear, so that only their names or a living pid can
        // save them. The "11" file has a perfect name and a dead writer, and stays only because it
        // is fresh. The pid 99999999999 is beyond 32 bits and must not be cut down to some other
        // number.
        if (name != dead + "11.tmp") {
            ASSERT_TRUE(written_minutes_ago(dir.file(name), 2));
        }
    }
    ASSERT_EQ(mkdir(dir.file(dead + "8.tmp").c_str(), 0755), 0);
    ASSERT_EQ(symlink("old.bmp", dir.file(dead + "9.tmp").c_str()), 0);
    if (geteuid() == 0) {
        write_file(dir.file(dead + "10.tmp"), Bytes{1});
        ASSERT_EQ(chown(dir.file(dead + "10.tmp").c_str(), 65534, 65534), 0);
    }
    // Taken after all the decoys are in place, so the comparison below shows both that the one
    // temporary went and that everything else stayed. left[0] is still in the folder here, which
    // erase relies on: it must not be given end().
    std::vector<std::string> expected = dir.listing();
    expected.erase(std::find(expected.begin(), expected.end(), left[0]));

    EXPECT_EQ(remove_stale_temporaries(dir.path()), 1);
    EXPECT_EQ(dir.listing(), expected);
    EXPECT_EQ(read_file(dir.file("old.bmp")), old_bmp);
    // The second call finds nothing more to clear, and a slash at the end of the folder's path is
    // accepted.
    EXPECT_EQ(remove_stale_temporaries(dir.path() + "/"), 0);
}

}  // namespace
