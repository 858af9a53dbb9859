/*
 * Checks how running jobs are shown: the wording and rounding of the status text, the four panels
 * drawn for a slot, and the grid that fits many slots into one frame. The drawing tests open a
 * screen that needs no display, fill a TextureJob with known pixels, draw it and read the frame
 * back with frame_pixel. pattern_job and expect_slot form a pair, the one making images in which a
 * misplaced pixel shows, the other working out from the same job what the frame must hold.
 */
#include <stdlib.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "driver/display.h"
#include "driver/options.h"
#include "image/image.h"
#include "optimiser/texture_job.h"
#include "platform/screen.h"

namespace {

// A job's figures and the text they must give: name - improvements/iterations = current_error
// (ms|s). iteration_seconds is shown in whole milliseconds, last_gain_seconds as it is.
struct StatusCase {
    const char* name;
    int32_t improvements;
    int32_t iterations;
    int32_t current_error;
    double iteration_seconds;
    int32_t last_gain_seconds;
    const char* expected;
};

TEST(StatusText, FollowsTheFixedFormat)
{
    // 0.0034 s is 3.4 ms and shows as 3ms; 0.0006 s is 0.6 ms and shows as 1ms. Negative numbers
    // and the limits of int32_t must print in full. The dash depends on iterations being 0 alone,
    // so the case with -7 still shows its numbers.
    const StatusCase cases[] = {
        {"stone.bmp", 12, 241, 65536, 0.0034, 15, "stone.bmp - 12/241 = 65536 (3ms|15s)"},
        {"stone.bmp", 0, 0, 0, 0.0, 0, "stone.bmp - 0/0 = 0 (0ms|0s)"},
        {"", 0, 0, 0, 0.0, 0, " - 0/0 = 0 (0ms|0s)"},
        {"a b.bmp", 1, 21, 50331648, 2.5, 3600, "a b.bmp - 1/21 = 50331648 (2500ms|3600s)"},
        {"x.bmp", -3, -7, INT32_MIN, -0.0034, -1, "x.bmp - -3/-7 = -2147483648 (-3ms|-1s)"},
        {"x.bmp", INT32_MAX, 100, 0, 0.0006, 0, "x.bmp - 2147483647/100 = 0 (1ms|0s)"},
    };
    for (const StatusCase& c : cases) {
        TextureJob job;
        job.name = c.name;
        job.improvements = c.improvements;
        job.iterations = c.iterations;
        job.current_error = c.current_error;
        job.iteration_seconds = c.iteration_seconds;
        job.last_gain_seconds = c.last_gain_seconds;
        EXPECT_EQ(format_status(job), c.expected);
        // With arguments a job not yet measured shows a dash, never a perfect-looking 0.
        EXPECT_EQ(format_status(job, true),
                  c.iterations == 0 ? std::string(c.name) + " - -" : std::string(c.expected));
    }
}

// A half goes to the even neighbour: 0.5 becomes 0, 1.5 and 2.5 both become 2, and 3.5 becomes 4.
// Rounding halves away from zero would print 3 for 2.5.
TEST(StatusText, RoundsMillisecondsHalfToEven)
{
    // Each duration is chosen so that its product with 1000 is an exact half.
    const struct {
        double seconds;
        double exact_ms;
        const char* ms_text;
    } cases[] = {
        {0.0005, 0.5, "0"},   {0.0015, 1.5, "2"},    {0.0025, 2.5, "2"},    {0.0035, 3.5, "4"},
        {0.0125, 12.5, "12"}, {-0.0025, -2.5, "-2"}, {-0.0035, -3.5, "-4"},
    };
    for (const auto& c : cases) {
        // If the product were not exactly a half in floating point, the case would only test plain
        // rounding to the nearest, so that is ruled out first.
        ASSERT_EQ(c.seconds * 1000.0, c.exact_ms);
        TextureJob job;
        job.name = "t.bmp";
        job.iteration_seconds = c.seconds;
        EXPECT_EQ(format_status(job), std::string("t.bmp - 0/0 = 0 (") + c.ms_text + "ms|0s)")
            << c.seconds;
    }
}

// A headless window with a frame in memory that frame_pixel reads back.
class SlotDrawing : public ::testing::Test {
protected:
    void SetUp() override
    {
        // SDL picks its video driver from this variable when its video part starts, so it must be
        // set before open_screen. The 1 replaces a value that is already set.
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        screen = open_screen(window_width, window_height);
        ASSERT_NE(screen, nullptr);
    }
    void TearDown() override { close_screen(screen); }

    Screen* screen = nullptr;
};

// A job whose images and palette differ from pixel to pixel and from seed to seed, with the
// difference view's special cases in known places: rows 0-15 have result == source, rows 16-31
// a transparent result, rows 32-47 a transparent source. The search stands on another palette
// than its best, which result codes and the palette quarter shows.
void pattern_job(TextureJob& job, uint32_t seed)
{
    job.source = create_image(256, 256);
    job.result = create_image(256, 256);
    for (int y = 0; y < 256; ++y) {
        for (int x = 0; x < 256; ++x) {
            uint32_t s = (uint32_t(x) * 0x9E3779B1u) ^ (uint32_t(y) * 0x85EBCA77u) ^ seed;
            // r is taken from s before the row bands change either, so in rows 32-47 the result
            // still has bits that the source has lost.
            uint32_t r = (s * 0xC2B2AE3Du) ^ (seed << 3);
            if (y < 16)
                r = s;
            else if (y < 32)
                r = 0;
            else if (y < 48)
                s &= 0xFF000000u;
            image_row(*job.source, y)[x] = s;
            image_row(*job.result, y)[x] = r;
        }
    }
    for (int e = 0; e < palette_size; ++e) {
        job.best_palette[e] = (uint32_t(e) * 0x01030507u) ^ seed;
        // The complement differs from best_palette in each bit, so drawing the search's current
        // palette by mistake makes each swatch wrong.
        job.palette[e] = ~job.best_palette[e];
    }
}

// Compares the 512x512 pixels from x = 512 * i on with the job: source top left, result top right,
// source AND NOT result bottom left, palette bottom right. Mismatches are counted, so a failure
// gives one number per quarter instead of one message per pixel.
void expect_slot(const Screen& screen, int i, const TextureJob& job)
{
    const int left = 512 * i;
    int wrong[4] = {};
    for (int y = 0; y < 256; ++y) {
        for (int x = 0; x < 256; ++x) {
            uint32_t s = image_row(*job.source, y)[x];
            uint32_t r = image_row(*job.result, y)[x];
            wrong[0] += frame_pixel(screen, left + x, y) != s;
            wrong[1] += frame_pixel(screen, left + 256 + x, y) != r;
            wrong[2] += frame_pixel(screen, left + x, 256 + y) != (s & ~r);
            // 16 swatches of 16 pixels fill a row: x = 40, y = 20 falls in entry 16 * 1 + 2 = 18.
            wrong[3] += frame_pixel(screen, left + 256 + x, 256 + y) !=
                job.best_palette[16 * (y / 16) + x / 16];
        }
    }
    EXPECT_EQ(wrong[0], 0) << "source quarter of slot " << i;
    EXPECT_EQ(wrong[1], 0) << "result quarter of slot " << i;
    EXPECT_EQ(wrong[2], 0) << "difference quarter of slot " << i;
    EXPECT_EQ(wrong[3], 0) << "palette quarter of slot " << i;
}

TEST_F(SlotDrawing, DrawsTheFourQuartersOfEachHalf)
{
    TextureJob first;
    pattern_job(first, 0x1234567u);
    TextureJob second;
    pattern_job(second, 0xA5A5A5A5u);
    draw_slot(*screen, 0, first);
    draw_slot(*screen, 1, second);
    expect_slot(*screen, 0, first);
    expect_slot(*screen, 1, second);

    // Redrawing one slot leaves the other half alone.
    TextureJob third;
    pattern_job(third, 0x0F0F0F0Fu);
    draw_slot(*screen, 1, third);
    expect_slot(*screen, 0, first);
    expect_slot(*screen, 1, third);
}

TEST_F(SlotDrawing, DifferenceViewKeepsOnlyTheBitsTheResultLacks)
{
    TextureJob job;
    pattern_job(job, 0);
    const struct {
        uint32_t source;
        uint32_t result;
        uint32_t shown;
    } cases[] = {
        {0xFF808080u, 0xFF808080u, 0x00000000u},  // equal colours: black
        {0xF8F0E8D8u, 0x00000000u, 0xF8F0E8D8u},  // transparent result: the source unchanged
        {0x00000000u, 0xFF123456u, 0x00000000u},  // transparent source: black
        {0xFF0000FFu, 0xFF0000F0u, 0x0000000Fu},  // per-bit, within one channel
        {0x00FF00FFu, 0xFFFFFF00u, 0x000000FFu},
    };
    // Row 100 of the difference quarter is at y = 256 + 100 = 356, and slot 1 starts at x = 512.
    // In the fourth case 0xFF & ~0xF0 leaves 0x0F, while the equal top bytes cancel out to 0.
    for (int k = 0; k < int(std::size(cases)); ++k) {
        image_row(*job.source, 100)[k] = cases[k].source;
        image_row(*job.result, 100)[k] = cases[k].result;
    }
    draw_slot(*screen, 1, job);
    for (int k = 0; k < int(std::size(cases)); ++k)
        EXPECT_EQ(frame_pixel(*screen, 512 + k, 356), cases[k].shown) << "case " << k;
}

TEST_F(SlotDrawing, SwatchSeventeenFillsItsSquare)
{
    TextureJob job;
    pattern_job(job, 77);
    // Entry 17 is row 1, column 1 of the swatches, so its square starts at 256 + 16 = 272 both
    // ways. Entries 16, 18 and 33 are its left, right and lower neighbours; their other colours
    // show a square that is one pixel off.
    job.best_palette[16] = 0x00101010u;
    job.best_palette[17] = 0xFFABCDEFu;
    job.best_palette[18] = 0x00202020u;
    job.best_palette[33] = 0x00303030u;
    for (int i = 0; i < 2; ++i) {
        draw_slot(*screen, i, job);
        const int x0 = 512 * i + 272;
        for (int dy = 0; dy < 16; ++dy)
            for (int dx = 0; dx < 16; ++dx)
                ASSERT_EQ(frame_pixel(*screen, x0 + dx, 272 + dy), 0xFFABCDEFu)
                    << i << " " << dx << " " << dy;
        EXPECT_EQ(frame_pixel(*screen, x0 - 1, 272), 0x00101010u);
        EXPECT_EQ(frame_pixel(*screen, x0 + 16, 272), 0x00202020u);
        EXPECT_EQ(frame_pixel(*screen, x0, 288), 0x00303030u);
    }
}

TEST_F(SlotDrawing, SourceAloneLeavesTheOtherQuartersAsTheyWere)
{
    TextureJob job;
    pattern_job(job, 5);
    // One pixel each from the result and difference quarters of slot 1 and from slot 0, read
    // before drawing: draw_source may change only the top left quarter of its own slot.
    uint32_t before[3] = {frame_pixel(*screen, 512 + 300, 10), frame_pixel(*screen, 512 + 10, 300),
                          frame_pixel(*screen, 10, 10)};
    draw_source(*screen, 1, job);
    for (int y = 0; y < 256; y += 5)
        for (int x = 0; x < 256; x += 3)
            ASSERT_EQ(frame_pixel(*screen, 512 + x, y), image_row(*job.source, y)[x]);
    EXPECT_EQ(frame_pixel(*screen, 512 + 300, 10), before[0]);
    EXPECT_EQ(frame_pixel(*screen, 512 + 10, 300), before[1]);
    EXPECT_EQ(frame_pixel(*screen, 10, 10), before[2]);
}

TEST(SlotLayout, TwoSlotsKeepTheirWindowAndMoreFitAScreenWithEverySlotInside)
{
    const struct {
        // A cell is 512 / shrink pixels square. 120 slots at shrink 4 take 15 x 8 cells of 128
        // pixels, 1920x1024; one slot more needs shrink 8 and cells of 64 pixels. A single slot
        // still gets the window for two.
        int slots, shrink, columns, rows, width, height;
    } cases[] = {
        {1, 1, 2, 1, 1024, 512},    {2, 1, 2, 1, 1024, 512},       {3, 2, 3, 1, 768, 256},
        {4, 2, 4, 1, 1024, 256},    {8, 2, 4, 2, 1024, 512},       {15, 2, 5, 3, 1280, 768},
        {28, 2, 7, 4, 1792, 1024},  {29, 4, 15, 2, 1920, 256},     {120, 4, 15, 8, 1920, 1024},
        {121, 8, 25, 5, 1600, 320}, {1024, 16, 57, 18, 1824, 576},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.slots) + " slots");
        SlotLayout layout = layout_for(c.slots);
        EXPECT_EQ(layout.shrink, c.shrink);
        EXPECT_EQ(layout.columns, c.columns);
        EXPECT_EQ(layout.rows, c.rows);
        EXPECT_EQ(layout.width, c.width);
        EXPECT_EQ(layout.height, c.height);
    }
    for (int slots = 3; slots <= max_jobs; ++slots) {
        SlotLayout layout = layout_for(slots);
        ASSERT_LE(layout.width, 1920) << slots;
        ASSERT_LE(layout.height, 1080) << slots;
        ASSERT_GE(layout.columns * layout.rows, slots) << slots;
        // No empty row: the grid is no larger than the slots need.
        ASSERT_LT(layout.columns * (layout.rows - 1), slots) << slots;
        ASSERT_EQ(layout.width, layout.columns * 512 / layout.shrink) << slots;
        ASSERT_EQ(layout.height, layout.rows * 512 / layout.shrink) << slots;
    }
}

// A grid label is cut with "~" inside its own slot and leaves the slot's last text cell free, so
// that two neighbours' labels never run together.
TEST(SlotLabel, EndsWithAGapAndCutsLongNamesInsideItsSlot)
{
    const struct {
        int slots;  // the grid, and so the panels' size
        const char* name;
    } cases[] = {
        {3, "72211236_door_bottom_left_frame.tga"},
        {8, "72211236_door_bottom_left_frame.tga"},
        {40, "72211236_door_bottom_left_frame.tga"},
        {8, "a.bmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.slots) + " slots, " + c.name);
        const SlotLayout layout = layout_for(c.slots, true);
        ASSERT_GT(layout.label_height, 0);
        Screen* screen = open_screen(layout.width, layout.height, ScreenMode::headless);
        TextureJob job;
        job.name = c.name;
        job.best_error = 123456;
        job.source = create_image(256, 256);
        ASSERT_TRUE(job.source);
        // The source is black, so lit pixels in the band below the panels come from the label. The
        // check masks out the top byte, which is set here.
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 256; ++x)
                image_row(*job.source, y)[x] = 0xFF000000u;
        draw_new_texture_in(*screen, layout, 0, job);
        const int width = 2 * texture_size / layout.shrink;
        const int top = width;
        int lit = 0, lit_in_gap = 0;
        for (int y = top; y < top + layout.label_height; ++y)
            for (int x = 0; x < width; ++x) {
                const bool on = (frame_pixel(*screen, x, y) & 0xFFFFFFu) != 0;
                lit += on;
                // The gap starts at the last whole text cell and includes the pixels left over
                // beyond it. With a width of 100 and cells of 8, it would start at 100 - 4 - 8 =
                // 88.
                lit_in_gap += on && x >= width - width % text_cell_width - text_cell_width;
            }
        EXPECT_GT(lit, 0) << "no label drawn";
        EXPECT_EQ(lit_in_gap, 0) << "the label reaches the slot's last cell";
        const size_t columns = size_t(width / text_cell_width) - 1;
        const std::string label = format_label(job, columns);
        EXPECT_LE(label.size(), columns);
        // The 7 is a blank and the six digits of 123456. A cut label needs 8 characters for "~
        // 123456" and one more for the name, so narrower slots are not held to this ending.
        if (std::string(c.name).size() + 7 > columns && columns >= 9) {
            EXPECT_TRUE(label.ends_with("~ 123456")) << label;
        }
        close_screen(screen);
    }
}

// A shrunk slot shows every shrink-th pixel of the source, the result and source AND NOT result,
// and its swatches as squares, inside its own cell only.
TEST(SlotLayout, ShrunkSlotDrawsItsFourPanelsInItsCell)
{
    const SlotLayout layout = layout_for(8);  // shrink 2, four columns, two rows
    ASSERT_EQ(layout.shrink, 2);
    Screen* screen = open_screen(layout.width, layout.height, ScreenMode::headless);
    TextureJob job;
    job.source = create_image(256, 256);
    job.result = create_image(256, 256);
    ASSERT_TRUE(job.source && job.result);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            // Source and result carry x and y in different bytes, so mixing up the axes or the two
            // images gives other values.
            image_row(*job.source, y)[x] = 0xFF000000u | uint32_t(x) << 16 | uint32_t(y) << 8;
            image_row(*job.result, y)[x] = 0xFF000000u | uint32_t(y) << 16 | uint32_t(x);
        }
    // The added bit keeps entry 0 from being black, so a swatch left undrawn cannot pass for the 0
    // expected outside the cell.
    for (int e = 0; e < 256; ++e)
        job.best_palette[e] = 0x010101u * uint32_t(e) | 0x080000u;
    draw_slot_in(*screen, layout, 5, job);  // column 1, row 1: from (256, 256)
    int wrong = 0;
    for (int y = 0; y < layout.height; ++y) {
        for (int x = 0; x < layout.width; ++x) {
            uint32_t expected = 0;
            const int cx = x - 256, cy = y - 256;
            if (cx >= 0 && cx < 256 && cy >= 0 && cy < 256) {
                // % 128 turns the position in the cell into one within its panel, and * 2 takes
                // every second pixel: cx = 130 is column 2 of the right panel and shows image
                // column 4. Swatches shrink from 16 to 8 pixels likewise.
                const uint32_t s = image_row(*job.source, (cy % 128) * 2)[(cx % 128) * 2];
                const uint32_t r = image_row(*job.result, (cy % 128) * 2)[(cx % 128) * 2];
                if (cy < 128)
                    expected = cx < 128 ? s : r;
                else
                    expected = cx < 128 ? (s & ~r)
                                        : job.best_palette[16 * ((cy - 128) / 8) + (cx - 128) / 8];
            }
            wrong += frame_pixel(*screen, x, y) != expected;
        }
    }
    EXPECT_EQ(wrong, 0) << "frame pixels unlike the shrunk slot (or drawn outside its cell)";
    close_screen(screen);
}

}  // namespace
