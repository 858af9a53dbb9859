// Runs over folders of PNG and TGA textures: the same results as their BMP originals, PNG
// results, the size lines and the reasons, and the run without arguments that keeps to BMP.
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file_digest.h"
#include "common/sample_jobs.h"
#include "common/texture_file.h"
#include "driver/support.h"
#include "image/jpeg_fixture.h"
#include "image/picture_fixture.h"

namespace fs = std::filesystem;

namespace {

using namespace picture_fixture;

// An example texture at its own size, as the BMP reader reads it.
Image read_example(const std::string& path)
{
    const fixture::Bytes file = fixture::read_file(path);
    BmpLayout layout;
    EXPECT_EQ(parse_bmp_header(file.data(), std::min<size_t>(file.size(), 70), int64_t(file.size()),
                               layout),
              ImageResult::ok);
    Image image = *create_image(int32_t(layout.width), int32_t(layout.height));
    EXPECT_EQ(read_bmp(path, image), ImageResult::ok);
    return image;
}

// Where the BMP is black (transparent to the search) the copies are transparent instead, with a
// colour of no meaning; elsewhere opaque, or as good as opaque (alpha 128 and above).
bool black(uint32_t pixel) { return (pixel & 0xFFFFFF) == 0; }

fixture::Bytes png_copy(const Image& image)
{
    PngRecipe recipe;
    recipe.width = image.width;
    recipe.height = image.height;
    recipe.colour_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    recipe.sample = [&image](int x, int y, int channel) {
        const uint32_t pixel = image_row(image, y)[x];
        if (black(pixel))
            return channel == 3 ? uint32_t(x % 128) : uint32_t(x * 7 + y + channel * 50) & 0xFF;
        return channel == 3 ? 128u + uint32_t(x + y) % 128 : (pixel >> (16 - 8 * channel)) & 0xFF;
    };
    return encode_png_recipe(recipe);
}

fixture::Bytes tga_copy(const Image& image)
{
    TgaRecipe recipe;
    recipe.kind = 10;
    recipe.width = image.width;
    recipe.height = image.height;
    recipe.bits = 32;
    recipe.descriptor = 8;
    const fixture::Bytes pixels =
        tga_pixels(image.width, image.height, recipe.descriptor, 4, [&image](int x, int y) {
            const uint32_t pixel = image_row(image, y)[x];
            return black(pixel) ? 0x7F123456u : 0xFF000000u | pixel;
        });
    recipe.data = tga_run_length(pixels, 4);
    return make_tga(recipe);
}

std::string stem(const std::string& name) { return name.substr(0, name.rfind('.')); }

// A folder of PNG (or TGA) copies of the example BMPs, under the same names but the suffix,
// gives byte for byte the results that the BMP folder gives.
TEST(PictureRun, PngAndTgaCopiesOfTheExamplesGiveTheirResultsByteForByte)
{
    std::map<std::string, std::string> bmp_sums;  // by the name's stem
    for (const ExpectedFigures& figures : read_expected_figures())
        bmp_sums[stem(figures.name)] = figures.sha256;
    ASSERT_FALSE(bmp_sums.empty());
    for (const char* suffix : {".png", ".tga"}) {
        SCOPED_TRACE(suffix);
        Installation installation;
        TempFolder place;
        std::map<std::string, std::string> expected;
        int small = 0;
        for (const auto& entry : fs::directory_iterator(PALETTISE_EXAMPLES)) {
            if (entry.path().extension() != ".bmp")
                continue;
            const Image image = read_example(entry.path().string());
            const std::string name = entry.path().stem().string() + suffix;
            fixture::write_file(installation.folder + name,
                                std::string(suffix) == ".png" ? png_copy(image) : tga_copy(image));
            expected[name + ".bmp"] = bmp_sums.at(entry.path().stem().string());
            small += image.width != 256 || image.height != 256;
        }
        ASSERT_EQ(expected.size(), bmp_sums.size());
        const std::string out = place.path() + "/out";
        // Every texture at once: the results are the same for every --jobs, and the run is
        // shortest (under the sanitizers too).
        RunOutcome run = run_with(installation, {"-j", "6", "-o", out}, 900);
        expect_clean_end(run);
        EXPECT_EQ(without_summary(run.err),
                  "palettise: " + std::to_string(small) + (small == 1 ? " texture" : " textures") +
                      " not 256x256: top-left or surround used (-v tells each)\n");
        std::map<std::string, std::string> sums;
        for (const auto& [name, bytes] : folder_contents(out))
            sums[name] = sha256_of(out + "/" + name);
        EXPECT_EQ(sums, expected);
    }
}

// --format png writes the same pictures as PNG files, the same bytes on every run; a result
// with transparent black is RGBA, transparent exactly there.
TEST(PictureRun, FormatPngWritesTheSamePicturesAsPng)
{
    Installation installation;
    TempFolder place;
    write_texture(installation.folder + "a.bmp", [](int x, int y) {
        return 0xFF000000u | uint32_t(x / 32 * 0x203040 + y / 64 * 0x400010);
    });
    write_texture(installation.folder + "b.bmp", flat(flat_colour(3)));
    write_texture(installation.folder + "c.bmp", [](int x, int y) {
        return (x / 8 + y / 8) % 3 == 0 ? 0u : 0xFF000000u | uint32_t(x << 16 | y << 8 | 0x40);
    });
    std::map<std::string, fixture::Bytes> first;
    for (const char* jobs : {"1", "2"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        const std::string bmp_out = place.path() + "/bmp-" + jobs;
        const std::string png_out = place.path() + "/png-" + jobs;
        RunOutcome bmp_run = run_with(installation, {"-j", jobs, "-o", bmp_out});
        RunOutcome png_run = run_with(installation, {"-j", jobs, "--format=png", "-o", png_out});
        expect_clean_end(bmp_run);
        expect_clean_end(png_run);
        EXPECT_EQ(without_summary(png_run.err), "");
        const auto results = folder_contents(png_out);
        std::vector<std::string> names;
        for (const auto& [name, bytes] : results)
            names.push_back(name);
        ASSERT_EQ(names, (std::vector<std::string>{"a.bmp.png", "b.bmp.png", "c.bmp.png"}));
        for (const char* name : {"a.bmp", "b.bmp", "c.bmp"}) {
            Image from_bmp = *create_image(256, 256);
            ASSERT_EQ(read_bmp(bmp_out + "/" + name + ".bmp", from_bmp), ImageResult::ok);
            const fixture::Bytes png = fixture::read_file(png_out + "/" + name + ".png");
            Image from_png = *create_image(256, 256);
            ASSERT_EQ(read_png_bytes(png.data(), png.size(), from_png).error, ImageResult::ok);
            // The BMP result's black is the coding's transparent black (no palette colour is
            // black), which the PNG keeps as alpha 0.
            std::vector<uint32_t> expected = fixture::pixels_of(from_bmp);
            int transparent = 0;
            for (uint32_t& pixel : expected)
                if ((pixel & 0xFFFFFF) == 0) {
                    pixel = 0;
                    ++transparent;
                }
            EXPECT_EQ(fixture::pixels_of(from_png), expected) << name;
            EXPECT_EQ(png.at(25), transparent > 0 ? 6 : 2) << name << ": RGBA only when needed";
            EXPECT_EQ(transparent > 0, std::string(name) != "b.bmp") << name;  // b is flat
            if (first.count(name) == 0)
                first[name] = png;
            else
                EXPECT_EQ(png, first[name]) << name << " differs between runs";
        }
    }
}

// With arguments every file that cannot be read says why, and the textures that are not 256x256
// are counted on one line at the end, or with -v each says what of it is coded; the batch goes
// on with the others.
TEST(PictureRun, SizesAndReasonsAreToldOnStandardError)
{
    Installation installation;
    const std::string& folder = installation.folder;
    auto png_of_size = [](int width, int height) {
        PngRecipe recipe;
        recipe.width = width;
        recipe.height = height;
        recipe.sample = [](int x, int y, int channel) {
            return uint32_t(x / 16 * 40 + y / 16 * 20 + channel * 70) & 0xF8;
        };
        return encode_png_recipe(recipe);
    };
    fixture::write_file(folder + "big.png", png_of_size(300, 280));
    fixture::write_file(folder + "wide.png", png_of_size(400, 100));
    fixture::write_file(folder + "exact.png", png_of_size(256, 256));
    TgaRecipe tiny;
    tiny.width = 40;
    tiny.height = 30;
    tiny.data = fixture::Bytes(40 * 30 * 3, 0x60);
    fixture::write_file(folder + "tiny.tga", make_tga(tiny));
    write_bytes(folder + "notes.png", "no picture in here, only words");
    fixture::Bytes cut = png_of_size(64, 64);
    cut.resize(cut.size() - 30);
    fixture::write_file(folder + "cut.png", cut);
    write_bytes(folder + "short.tga", std::string(20, '\0'));
    // JPEGs are listed and read too, and one the reader refuses says why.
    fixture::write_file(folder + "photo.jpg", jpeg_fixture::encode_jpeg({"photo", 320, 200}));
    jpeg_fixture::JpegRecipe cmyk{"cmyk", 64, 64, JCS_CMYK, JCS_CMYK, 1, 1};
    fixture::write_file(folder + "print.jpeg", jpeg_fixture::encode_jpeg(cmyk));

    // -v: in listing order, each line as its file is read.
    const std::string fail_cut = "Failed to load '" + folder + "cut.png': pixel data ends early\n";
    const std::string fail_notes =
        "Failed to load '" + folder + "notes.png': not an image file (unknown first byte)\n";
    const std::string fail_print = "Failed to load '" + folder +
        "print.jpeg': a JPEG colour space that is not read (CMYK, YCCK or other)\n";
    const std::string fail_short =
        "Failed to load '" + folder + "short.tga': not an image file (unknown first byte)\n";
    const std::string verbose = "palettise: '" + folder +
        "big.png' is 300x280: its top-left 256x256 is coded\n" + fail_cut + fail_notes +
        "palettise: '" + folder +
        "photo.jpg' is 320x200: its top-left 256x200 is coded, in a magenta surround to 256x256\n" +
        fail_print + fail_short + "palettise: '" + folder +
        "tiny.tga' is 40x30: it is coded in a magenta surround to " + "256x256\n" + "palettise: '" +
        folder +
        "wide.png' is 400x100: its top-left 256x100 is coded, in a magenta surround to 256x256\n";
    // Without it, one line at the end counts them.
    const std::string counted = fail_cut + fail_notes + fail_print + fail_short +
        "palettise: 4 textures not 256x256: top-left or surround used (-v tells each)\n";
    for (bool each : {true, false}) {
        SCOPED_TRACE(each ? "-v" : "without -v");
        for (const char* name : {"big.png", "exact.png", "photo.jpg", "tiny.tga", "wide.png"})
            fs::remove(folder + name + ".bmp");
        // No FOLDER: with options, DazIruv2 gives its *.png, *.tga and *.jpg files too.
        std::vector<std::string> arguments = {"-j", "2"};
        if (each)
            arguments.push_back("-v");
        RunOutcome run = run_with(installation, arguments);
        expect_end_with(run, 1);  // files failed to load
        EXPECT_EQ(without_summary(run.err), each ? verbose : counted);
        for (const char* name : {"big.png", "exact.png", "photo.jpg", "tiny.tga", "wide.png"})
            EXPECT_TRUE(file_exists(folder + name + ".bmp")) << name;
        for (const char* name : {"cut.png", "notes.png", "print.jpeg", "short.tga"})
            EXPECT_FALSE(file_exists(folder + name + ".bmp")) << name;
    }
}

// A texture that is all or mostly transparent says so, with its share of the covered area; one
// with less, or only a transparent surround, says nothing of it.
TEST(PictureRun, MostlyTransparentTexturesAreTold)
{
    Installation installation;
    const std::string& folder = installation.folder;
    auto rgba_png = [](int width, int height, std::function<uint32_t(int, int)> alpha) {
        PngRecipe recipe;
        recipe.width = width;
        recipe.height = height;
        recipe.colour_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
        recipe.sample = [alpha](int x, int y, int channel) {
            return channel == 3 ? alpha(x, y) : uint32_t(40 + x + channel * 50) & 0xFF;
        };
        return encode_png_recipe(recipe);
    };
    // The translucent water of a game's textures: alpha 51 everywhere.
    fixture::write_file(folder + "water.png", rgba_png(256, 256, [](int, int) { return 51u; }));
    // 95 of 100 rows transparent: 95% of its covered 100x100.
    fixture::write_file(folder + "mostly.png",
                        rgba_png(100, 100, [](int, int y) { return y < 95 ? 0u : 255u; }));
    fixture::write_file(folder + "half.png",
                        rgba_png(256, 256, [](int x, int) { return x < 128 ? 0u : 200u; }));
    // 90% exactly is not more than 90%.
    fixture::write_file(folder + "ninety.png",
                        rgba_png(10, 256, [](int x, int) { return x < 9 ? 0u : 255u; }));

    RunOutcome run = run_with(installation, {"-j", "1", "-v"});
    expect_clean_end(run);
    const std::string note =
        " transparent (alpha below 128, or black): coded as transparent black\n";
    const std::string expected = "palettise: '" + folder +
        "mostly.png' is 100x100: it is coded in a magenta surround to 256x256\n" + "palettise: '" +
        folder + "mostly.png' is 95%" + note + "palettise: '" + folder +
        "ninety.png' is 10x256: it is coded in a magenta surround to 256x256\n" + "palettise: '" +
        folder + "water.png' is all" + note;
    EXPECT_EQ(without_summary(run.err), expected);
    // It is still searched and written.
    EXPECT_TRUE(file_exists(folder + "water.png.bmp"));
}

// --resize scales every texture that is not 256x256 to fit, and says so: a texture's result is
// the result of its scaled picture searched as a 256x256 texture of its own.
TEST(PictureRun, ResizeSearchesTheScaledPicture)
{
    Installation installation;
    TempFolder place;
    const std::string& folder = installation.folder;
    auto picture_of = [](int width, int height) {
        Image picture = *create_image(width, height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                image_row(picture, y)[x] = (x / 24 + y / 24) % 5 == 0 ? 0u
                                                                      : 0xFF000000u |
                        uint32_t(x * 255 / width) << 16 | uint32_t(y * 255 / height) << 8 | 0x60;
        return picture;
    };
    const struct {
        const char* name;
        int width, height;
        const char* line;  // after "palettise: 'PATH' is "
    } textures[] = {
        {"big.png", 512, 512, "512x512: it is scaled to 256x256"},
        {"exact.png", 256, 256, nullptr},
        {"small.png", 40, 30, "40x30: it is scaled to 256x192, in a magenta surround to 256x256"},
        {"wide.png", 600, 150, "600x150: it is scaled to 256x64, in a magenta surround to 256x256"},
    };
    const std::string scaled = place.file("scaled");
    std::filesystem::create_directory(scaled);
    std::string expected;
    for (const auto& t : textures) {
        Image picture = picture_of(t.width, t.height);
        ASSERT_EQ(write_png(folder + t.name, picture, PngAlpha::black_transparent),
                  ImageResult::ok);
        // The same picture scaled here, as a 256x256 BMP of the same name.
        Image texture = *create_image(256, 256);
        if (t.width == 256) {
            copy_image(texture, picture);
        } else {
            ASSERT_TRUE(fit_picture(picture, texture));
        }
        ASSERT_EQ(write_bmp(scaled + "/" + t.name, texture), ImageResult::ok);
        if (t.line)
            expected += "palettise: '" + folder + t.name + "' is " + t.line + "\n";
    }
    const std::string out = place.file("out"), reference = place.file("reference");
    RunOutcome run = run_with(installation, {"--resize", "-v", "--seed=content", "-o", out});
    expect_clean_end(run);
    EXPECT_EQ(without_summary(run.err), expected);
    RunOutcome plain = run_with(installation, {"--seed=content", "-o", reference, scaled});
    expect_clean_end(plain);
    const auto results = folder_contents(out);
    EXPECT_EQ(results, folder_contents(reference));
    EXPECT_EQ(results.size(), 4u);
}

// Without arguments the run is as it always was: *.png and *.tga files are not listed, a PNG
// named .bmp fails to load as a BMP would, and no size line is written.
TEST(PictureRun, TheRunWithoutArgumentsKeepsToBmp)
{
    Installation installation;
    const std::string& folder = installation.folder;
    PngRecipe recipe;
    recipe.width = 256;
    recipe.height = 256;
    recipe.sample = [](int x, int, int) { return uint32_t(x); };
    fixture::write_file(folder + "a.png", encode_png_recipe(recipe));
    fixture::write_file(folder + "b.bmp", encode_png_recipe(recipe));
    write_texture(folder + "c.bmp", 128, flat(flat_colour(5)));
    write_texture(folder + "d.bmp", flat(flat_colour(6)));
    RunOutcome run = run_headless(installation, 120);
    expect_clean_end(run);
    EXPECT_EQ(run.err, "Failed to load '" + folder + "b.bmp'\n");
    EXPECT_TRUE(run.out.starts_with(size_line() + "b.bmp\n")) << run.out;
    EXPECT_NE(run.out.find(done_line(installation, "c.bmp")), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(done_line(installation, "d.bmp")), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("a.png"), std::string::npos) << run.out;
    EXPECT_FALSE(file_exists(folder + "a.png.bmp"));
}

}  // namespace
