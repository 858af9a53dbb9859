// The report's records and page without a browser: the PSNR over the covered part, the pictures
// of that part, the order and the escaping of what the page carries. The page in a browser is
// report_page_test.py.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/noise.h"
#include "common/temp_folder.h"
#include "image/picture.h"
#include "report/report.h"

namespace {

// Makes a full coded texture of opaque noise from the seed. The mask clears the low three bits of
// each channel, so channel values are multiples of 8, from 0 to 248.
Image texture_image(uint32_t seed)
{
    std::optional<Image> image = create_image(coded_texture_size, coded_texture_size);
    // EXPECT_TRUE rather than ASSERT_TRUE: gtest's ASSERT macros return without a value, so they
    // only compile in functions returning void.
    EXPECT_TRUE(image);
    Noise noise{seed};
    for (int y = 0; y < image->height; ++y)
        for (int x = 0; x < image->width; ++x)
            image_row(*image, y)[x] = 0xFF000000u | (noise.next() & 0xF8F8F8u);
    return std::move(*image);
}

Image copy_of(const Image& image)
{
    std::optional<Image> copy = create_image(image.width, image.height);
    EXPECT_TRUE(copy);
    copy_image(*copy, image);
    return std::move(*copy);
}

TEST(ReportPsnr, IsTakenOverTheCoveredPartAlone)
{
    const Image source = texture_image(1);
    Image result = copy_of(source);
    // Outside the covered 40x28 every pixel is wrong; none of them counts.
    for (int y = 0; y < result.height; ++y)
        for (int x = 0; x < result.width; ++x)
            if (x >= 40 || y >= 28)
                image_row(result, y)[x] ^= 0xFFFFFF;
    // With no difference inside the covered part the mean squared error is zero and the ratio
    // infinite. A single outside pixel counted by mistake would make it finite.
    EXPECT_TRUE(std::isinf(covered_psnr(source, result, 40, 28)));

    struct Case {
        int width, height;
        uint32_t change;  // xor on pixel (3, 2)
        double squares;   // the sum of squared channel differences it makes
    };
    // Flipping one bit moves a channel by exactly that bit's value: 0x100800 moves red by 16 and
    // green by 8, giving 256 + 64. In the 4x3 case pixel (3, 2) is the last covered corner, so a
    // bound one short would miss the change.
    for (const Case& c : {Case{40, 28, 0x000008, 64}, Case{40, 28, 0x100800, 256 + 64},
                          Case{4, 3, 0x808080, 3 * 128 * 128}}) {
        Image changed = copy_of(source);
        image_row(changed, 2)[3] ^= c.change;
        // Channels whose bit was set come down, the others go up: the same size either way.
        const double mean = c.squares / (3.0 * c.width * c.height);
        // The mean is over three channels per covered pixel. For the first case it is 64 / 3360,
        // about 0.019, which gives about 65.33 dB.
        EXPECT_NEAR(covered_psnr(source, changed, c.width, c.height),
                    10 * std::log10(255.0 * 255.0 / mean), 1e-9)
            << c.width << "x" << c.height << " change " << c.change;
    }
}

TEST(ReportTexture, PicturesAreTheCoveredPartAndWindowsCodeTheResult)
{
    const Image source = texture_image(2);
    // A result the palette codes exactly: every block window 2 (entries 2..5), index by pixel.
    std::array<uint32_t, coded_palette_size> palette{};
    // Red differs from entry to entry while green and blue stay at 8, so entry 2 is 0xFF030808.
    for (int e = 0; e < coded_palette_size; ++e)
        palette[size_t(e)] = 0xFF000000u | uint32_t(e + 1) << 16 | 0x0808;
    std::optional<Image> result = create_image(coded_texture_size, coded_texture_size);
    ASSERT_TRUE(result);
    // Any four neighbours in a row use all of entries 2 to 5, so a window of four entries fits
    // them exactly only when it starts at 2.
    for (int y = 0; y < result->height; ++y)
        for (int x = 0; x < result->width; ++x)
            image_row(*result, y)[x] = palette[size_t(2 + (x + y) % 4)];
    ReportTexture given;
    given.width = 40;
    given.height = 28;
    given.error = 1234;
    std::optional<ReportTexture> made = make_report_texture(given, source, *result, palette);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->error, 1234);
    EXPECT_DOUBLE_EQ(made->psnr, covered_psnr(source, *result, 40, 28));
    ASSERT_EQ(made->windows.size(), size_t(coded_block_count));
    for (uint8_t window : made->windows)
        EXPECT_EQ(window, 2);
    using Picture = std::pair<const std::vector<uint8_t>*, const Image*>;
    for (const auto& [png, image] :
         {Picture{&made->source_png, &source}, Picture{&made->result_png, &*result}}) {
        std::optional<Image> decoded = create_image(40, 28);
        ASSERT_TRUE(decoded);
        const PictureRead read = read_png_bytes(png->data(), png->size(), *decoded);
        // Stops here on a failed decode, so the pixel loop below never compares a picture that was
        // not read.
        ASSERT_EQ(read.error, ImageResult::ok);
        EXPECT_EQ(read.width, 40);
        EXPECT_EQ(read.height, 28);
        // The top byte is masked off, so only colour has to survive the PNG.
        for (int y = 0; y < 28; ++y)
            for (int x = 0; x < 40; ++x)
                ASSERT_EQ(image_row(*decoded, y)[x] & 0xFFFFFF, image_row(*image, y)[x] & 0xFFFFFF)
                    << x << ", " << y;
    }
}

// Leaves the name, pictures and windows at their defaults; tests that need a name of their own set
// it afterwards.
ReportTexture record(const std::string& source, double psnr, int64_t error)
{
    ReportTexture texture;
    texture.source = source;
    texture.result = source + ".bmp";
    texture.psnr = psnr;
    texture.error = error;
    return texture;
}

// Finds the first occurrence. A missing text is recorded as a failure and returned as npos, the
// largest size_t, so an order check using it may still pass, but the test fails anyway.
size_t place(const std::string& page, const std::string& text)
{
    const size_t at = page.find(text);
    EXPECT_NE(at, std::string::npos) << text;
    return at;
}

TEST(ReportPage, RowsAndDataAreWorstFirstAndEqualPicturesLast)
{
    ReportRun run;
    // Given out of order on purpose. The expected order is 20 dB, then 30 dB with error 11, 30 dB
    // with error 10, and last the infinite one.
    run.textures = {record("a/best.bmp", INFINITY, 0), record("a/deep/middle.bmp", 30, 10),
                    record("a/worst.bmp", 20, 99), record("a/tied.bmp", 30, 11)};
    run.textures[1].name = "deep/middle.bmp";  // found below the folder given
    const std::string page = report_page(run);
    // Cut at the data element so that the searches below cannot match the table; the positions
    // found are relative to this cut.
    const std::string data = page.substr(place(page, "id=\"palettise-report\""));
    const size_t worst = place(data, "\"source\":\"a/worst.bmp\"");
    const size_t tied = place(data, "\"source\":\"a/tied.bmp\"");  // the larger error first
    const size_t middle =
        place(data, "\"name\":\"deep/middle.bmp\",\"source\":\"a/deep/middle.bmp\"");
    const size_t best = place(data, "\"source\":\"a/best.bmp\"");
    EXPECT_LT(worst, tied);
    EXPECT_LT(tied, middle);
    EXPECT_LT(middle, best);
    // JSON has no number for infinity, so the equal pair's ratio is written as null.
    EXPECT_NE(data.find("\"psnr\":null"), std::string::npos);
    EXPECT_LT(place(page, ">worst.bmp</td>"), place(page, ">tied.bmp</td>"));
    EXPECT_LT(place(page, ">deep/middle.bmp</td>"), place(page, ">best.bmp</td>"));
    EXPECT_EQ(page.find("@@"), std::string::npos) << "a marker of the template left unfilled";
}

TEST(ReportPage, NamesCannotEndTheirElementOrAddMarkup)
{
    ReportRun run;
    // One name holding a closing script tag, a quoted attribute, an ampersand and an apostrophe,
    // since it appears both in the script data and in the table.
    const std::string name = "in/</script><b x=\"1\">&'.bmp";
    run.textures = {record(name, 25, 1)};
    run.failures = {{"in/<i>bad</i>.bmp", "cannot load: <unknown format>"}};
    run.title = "in/<title>";
    const std::string page = report_page(run);
    for (const char* raw : {"</script><b", "<i>bad", "<unknown", "in/<title>"})
        EXPECT_EQ(page.find(raw), std::string::npos) << raw;
    EXPECT_NE(page.find("\\u003c/script\\u003e\\u003cb x=\\\"1\\\"\\u003e\\u0026'.bmp"),
              std::string::npos);
    EXPECT_NE(page.find("&lt;/script&gt;&lt;b x=&quot;1&quot;&gt;&amp;&#39;.bmp"),
              std::string::npos);
    EXPECT_NE(page.find("&lt;i&gt;bad&lt;/i&gt;.bmp"), std::string::npos);
}

TEST(WriteReport, WritesThePageAllOrNothing)
{
    TempFolder folder;
    ReportRun run;
    run.textures = {record("x.bmp", 12.5, 7)};
    const std::string path = folder.path() + "/page.html";
    ASSERT_EQ(write_report(path, run), ImageResult::ok);
    // Binary mode, so no newline translation can disturb the byte comparison.
    FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_TRUE(file);
    std::string bytes;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        bytes.append(buffer, n);
    std::fclose(file);
    // The page is built a second time here, so report_page must give identical bytes for the same
    // run; a time of writing in the page would break this.
    EXPECT_EQ(bytes, report_page(run));
    // The parent folder does not exist, so the file cannot be created, and that must come back as
    // the reason.
    EXPECT_EQ(write_report(folder.path() + "/missing/page.html", run).reason,
              ImageResult::cannot_create);
}

}  // namespace
