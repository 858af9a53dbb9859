/*
 * Checks which names count as textures and how a listing hands them out. The listing tests build a
 * small tree in a TempFolder, start a TextureListing with list_first and step it with list_next
 * until an empty name comes. list_first takes either a plain folder, which gives *.bmp files
 * alone, or a ListingRequest, which can add other formats, a recursive walk, a skipped folder and
 * several inputs. The state of a run lives in the TextureListing, so list_next, current_texture
 * and find_listed mean something only after list_first has filled it.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/listing.h"
#include "driver/support.h"

namespace fs = std::filesystem;

namespace {

// One byte is enough, since a listing goes by name and file type and not by content. The temporary
// stream closes at the end of the statement, so the file is complete on disk before the next step
// lists it.
void write_file(const std::string& path) { std::ofstream(path, std::ios::binary) << "x"; }

std::vector<std::string> list_all(const std::string& folder)
{
    TextureListing listing;
    std::vector<std::string> names;
    // The empty string can serve as the end mark because no file has an empty name.
    for (std::string name = list_first(listing, folder); !name.empty(); name = list_next(listing))
        names.push_back(name);
    return names;
}

}  // namespace

TEST(TextureName, EndsInBmpInAnyCaseAndIsNotHidden)
{
    struct Case {
        const char* name;
        bool texture;
    };
    // The last suffix decides and a leading dot hides: "x.bmp.bmp" counts, ".bmp" is a hidden file
    // with nothing before its suffix, and "bmp" has no dot. The bytes C3 A9 stand for any name
    // outside ASCII.
    const Case cases[] = {
        {"a.bmp", true},        {"A.BMP", true},        {"c.Bmp", true},   {"x.bmp.bmp", true},
        {"\xC3\xA9.bmp", true}, {"bmp", false},         {"x.bmpx", false}, {"x.bm", false},
        {".bmp", false},        {".hidden.bmp", false}, {"", false},       {"notes.txt", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_texture_name(c.name), c.texture) << "'" << c.name << "'";
}

// With every format, *.png, *.tga, *.jpg and *.jpeg join *.bmp under the same rules; alone, they
// never do.
TEST(TextureName, WithEveryFormatAlsoEndsInPngTgaJpgOrJpeg)
{
    struct Case {
        const char* name;
        bool bmp_only;
        bool any_format;
    };
    // Only the end of the name matters, so "x.png.bmp" is a BMP under both rules while "x.bmp.png"
    // needs every format.
    const Case cases[] = {
        {"a.bmp", true, true},         {"a.png", false, true},    {"A.PNG", false, true},
        {"w.Tga", false, true},        {"x.png.bmp", true, true}, {"x.bmp.png", false, true},
        {".hidden.png", false, false}, {".tga", false, false},    {"png", false, false},
        {"x.pngx", false, false},      {"x.tg", false, false},    {"x.jpg", false, true},
        {"y.JPEG", false, true},       {"y.jpe", false, false},   {".x.jpg", false, false},
        {"x.gif", false, false},       {"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_texture_name(c.name), c.bmp_only) << "'" << c.name << "'";
        // Pins the default of the second argument: leaving it out has to mean the same as false.
        EXPECT_EQ(is_texture_name(c.name, false), c.bmp_only) << "'" << c.name << "'";
        EXPECT_EQ(is_texture_name(c.name, true), c.any_format) << "'" << c.name << "'";
    }
}

TEST(TextureListing, WithEveryFormatTakesPngAndTgaInTheSameByteOrder)
{
    TempFolder temp;
    const std::string folder = temp.path() + "/";
    for (const char* name : {"b.png", "b.bmp", "A.TGA", "a.tga", "a.png", "c.txt", ".d.png"})
        write_file(folder + name);
    // A folder with a texture's name must not be listed as one.
    fs::create_directory(folder + "x.png");
    TextureListing listing;
    std::vector<std::string> names;
    ListingRequest request;
    request.inputs = {folder};
    request.any_format = true;
    for (std::string name = list_first(listing, request); !name.empty(); name = list_next(listing))
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"A.TGA", "a.png", "a.tga", "b.bmp", "b.png"}));
    // The same folder through the plain overload: the request's any_format must not become the
    // rule for callers that pass only a folder.
    EXPECT_EQ(list_all(folder), (std::vector<std::string>{"b.bmp"}));
}

TEST(TextureListing, TakesBmpFilesOnlyInByteOrder)
{
    TempFolder temp;
    const std::string folder = temp.path() + "/";
    for (const char* name : {"b.bmp", "A.BMP", "c.Bmp", "Z.bmp", "a.bmp", "\xC3\xA9.bmp",
                             "x.bmp.bmp", "notes.txt", "bmp", "x.bmpx", ".hidden.bmp", ".bmp"})
        write_file(folder + name);
    fs::create_directory(folder + "x.bmp");
    // A link is judged by its own name and by what it leads to: link.bmp leads to a regular file
    // and is listed although target.dat is no texture name, while dangling.bmp leads nowhere and
    // folderlink.bmp leads to a folder, so both are left out.
    write_file(temp.path() + "/target.dat");
    fs::create_symlink(folder + "target.dat", folder + "link.bmp");
    fs::create_symlink(folder + "missing.dat", folder + "dangling.bmp");
    fs::create_directory(folder + "sub");
    fs::create_directory_symlink(folder + "sub", folder + "folderlink.bmp");

    // Upper case before lower case, and a byte above 127 after every ASCII name.
    EXPECT_EQ(list_all(folder),
              (std::vector<std::string>{"A.BMP", "Z.bmp", "a.bmp", "b.bmp", "c.Bmp", "link.bmp",
                                        "x.bmp.bmp", "\xC3\xA9.bmp"}));
}

TEST(TextureListing, IsOneSnapshotThatStaysEmptyOnceUsedUp)
{
    TempFolder temp;
    const std::string folder = temp.path() + "/";
    write_file(folder + "one.bmp");
    write_file(folder + "two.bmp");
    TextureListing listing;
    EXPECT_EQ(list_first(listing, folder), "one.bmp");
    // Written during the run, like a result file: never listed.
    write_file(folder + "one.bmp.bmp");
    // Each new file would upset a listing that read the folder live: "one.bmp.bmp" sorts between
    // "one.bmp" and "two.bmp" and would come next, and "aaa.bmp" sorts first and would shift an
    // index by one.
    write_file(folder + "aaa.bmp");
    EXPECT_EQ(list_next(listing), "two.bmp");
    EXPECT_EQ(list_next(listing), "");
    // Asking again after the end has to stay at the end, neither starting over nor reading past
    // the list.
    EXPECT_EQ(list_next(listing), "");
}

// An empty first name alone cannot tell an empty folder from one that could not be read;
// folder_read makes that difference.
TEST(TextureListing, EmptyMissingOrNonFolderGivesNothingAndTellsWhetherItWasRead)
{
    TempFolder temp;
    write_file(temp.path() + "/notes.txt");
    write_file(temp.path() + "/file.bmp");
    fs::create_directory(temp.path() + "/empty");
    struct Case {
        std::string folder;
        bool read;
    };
    const Case cases[] = {
        {temp.path() + "/empty/", true},
        {temp.path() + "/missing/", false},
        {temp.path() + "/file.bmp/", false},
    };
    for (const Case& c : cases) {
        // A fresh listing for each case, so that folder_read cannot carry over from the case
        // before.
        TextureListing listing;
        EXPECT_EQ(list_first(listing, c.folder), "") << c.folder;
        EXPECT_EQ(list_next(listing), "") << c.folder;
        EXPECT_EQ(listing.folder_read, c.read) << c.folder;
    }
    // A folder holding files, none of them a texture, was read.
    fs::remove(temp.path() + "/file.bmp");
    // Only notes.txt and the folder "empty" are left at this point.
    TextureListing listing;
    EXPECT_EQ(list_first(listing, temp.path() + "/"), "");
    EXPECT_TRUE(listing.folder_read);
}

TEST(TextureListing, StartingAgainTakesANewSnapshot)
{
    TempFolder temp;
    const std::string folder = temp.path() + "/";
    write_file(folder + "b.bmp");
    TextureListing listing;
    EXPECT_EQ(list_first(listing, folder), "b.bmp");
    write_file(folder + "a.bmp");
    // "a.bmp" sorts before the name already handed out, so getting it here shows both that the
    // folder was read again and that the position went back to the start.
    EXPECT_EQ(list_first(listing, folder), "a.bmp");
    EXPECT_EQ(list_next(listing), "b.bmp");
    EXPECT_EQ(list_next(listing), "");
}

namespace {

// Every listed texture as "folder|name|below", the folder shown relative to root.
std::vector<std::string> list_request(const std::string& root, const ListingRequest& request)
{
    TextureListing listing;
    std::vector<std::string> shown;
    for (std::string name = list_first(listing, request); !name.empty();
         name = list_next(listing)) {
        // current_texture speaks of the name last handed out, so it is read before the loop steps
        // on.
        const ListedTexture& t = current_texture(listing);
        std::string folder = t.folder;
        // The temporary folder's path is cut off to keep the expected texts fixed: with root
        // "/tmp/x", "/tmp/x/t/B/" becomes "@/t/B/". For a std::string, the second argument of
        // append is the position to copy from, not a length.
        if (folder.starts_with(root))
            folder = std::string("@").append(folder, root.size());
        shown.push_back(folder + "|" + t.name + "|" + t.below);
    }
    return shown;
}

}  // namespace

TEST(TextureListing, RecursiveWalkIsDepthFirstInByteOrderAndEntersNoHiddenLinkedOrSkippedFolder)
{
    TempFolder temp;
    const std::string root = temp.path();
    for (const char* folder :
         {"t/b", "t/b/c", "t/B", "t/.hidden", "t/out", "t/a.bmp.d", "elsewhere"})
        fs::create_directories(root + "/" + folder);
    // "t/a.bmp.d" and "t/B" are there for the order: a walk that took all files first, or ignored
    // case, would put their textures elsewhere.
    for (const char* file : {"t/a.bmp", "t/c.bmp", "t/b/x.bmp", "t/b/c/y.bmp", "t/b/z.bmp",
                             "t/B/q.bmp", "t/.hidden/h.bmp", "t/out/o.bmp", "t/a.bmp.d/d.bmp",
                             "t/b/c/notes.txt", "elsewhere/e.bmp"})
        write_file(root + "/" + file);
    fs::create_directory_symlink(root + "/elsewhere", root + "/t/link");

    // The requests below give inputs, the recursive flag and the folder to skip, in that order.
    // The last part of each shown text is the path from the input down to the texture's folder, so
    // y.bmp in t/b/c shows "b/c/" and a.bmp shows nothing.
    const std::string t = root + "/t/";
    // Without -r, the folder's own textures only.
    EXPECT_EQ(list_request(root, {{t}, false, ""}),
              (std::vector<std::string>{"@/t/|a.bmp|", "@/t/|c.bmp|"}));
    // With it: each sub-folder in the place of its name ("B" < "a.bmp" < "a.bmp.d" < "b" <
    // "c.bmp", and in b "c" < "x.bmp"), the skipped output folder, the hidden folder and the
    // link left out.
    EXPECT_EQ(list_request(root, {{t}, true, root + "/t/out"}),
              (std::vector<std::string>{"@/t/B/|q.bmp|B/", "@/t/|a.bmp|",
                                        "@/t/a.bmp.d/|d.bmp|a.bmp.d/", "@/t/b/c/|y.bmp|b/c/",
                                        "@/t/b/|x.bmp|b/", "@/t/b/|z.bmp|b/", "@/t/|c.bmp|"}));
    // A link to a folder given by name is followed; a hidden folder given by name is listed.
    EXPECT_EQ(list_request(root, {{root + "/t/link", root + "/t/.hidden/"}, true, ""}),
              (std::vector<std::string>{"@/t/link/|e.bmp|", "@/t/.hidden/|h.bmp|"}));
}

TEST(TextureListing, FoldersAndFilesInTheOrderGivenEachTextureOnce)
{
    TempFolder temp;
    const std::string root = temp.path();
    fs::create_directories(root + "/f/sub");
    for (const char* file : {"f/a.bmp", "f/b.bmp", "f/sub/s.bmp", "f/notes.txt"})
        write_file(root + "/" + file);
    const std::string f = root + "/f/";
    // A file is taken whatever its name; one named again, by another path of the same folder
    // or inside a folder given, keeps its first place.
    EXPECT_EQ(
        list_request(root, {{f + "notes.txt", f, f + "sub/../a.bmp", f + "b.bmp", f}, false, ""}),
        (std::vector<std::string>{"@/f/|notes.txt|", "@/f/|a.bmp|", "@/f/|b.bmp|"}));
    // s.bmp was named by itself, so its last part is empty; the later walk of f reaches it again
    // as "sub/" and leaves the first entry as it is.
    EXPECT_EQ(list_request(root, {{f + "sub/s.bmp", f}, true, ""}),
              (std::vector<std::string>{"@/f/sub/|s.bmp|", "@/f/|a.bmp|", "@/f/|b.bmp|"}));

    // find_listed knows a texture by its folder, whatever path names the folder.
    TextureListing listing;
    // Called only to fill the listing; the order is a.bmp, b.bmp, sub/s.bmp, which gives the
    // indexes 0, 1 and 2 looked up below.
    list_first(listing, ListingRequest{{f}, true, ""});
    const std::optional<FolderKey> sub = folder_key(f + "sub/../sub");
    // Stops the test here, since reading an empty optional below would be undefined.
    ASSERT_TRUE(sub);
    EXPECT_EQ(find_listed(listing, *sub, "s.bmp"), 2u);
    // a.bmp is listed, but in f and not in sub: the name alone must not match.
    EXPECT_EQ(find_listed(listing, *sub, "a.bmp"), std::string::npos);
    // The folder without its trailing slash has to give the same key.
    EXPECT_EQ(find_listed(listing, *folder_key(root + "/f"), "b.bmp"), 1u);
}
