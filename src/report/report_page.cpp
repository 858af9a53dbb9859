// The page: the template (report_page.html, built in as report_page_template) with the run's
// rows, failures and data put in at its markers.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string_view>

#include "image/atomic_file.h"
#include "report/report.h"

// Builds the report page by copying the template and putting text made from the run wherever a
// marker stands. emit_page drives it all: it sorts the textures once and hands that one order to
// the rows, the data and the pictures, so position i means the same texture in all three. Output
// leaves piece by piece through an Emit callback, which report_page points at a string and
// write_report at a file being written. A piece is often a view of a temporary string, so a
// callback must use it before returning and keep no reference to it.
extern const char report_page_template[];

namespace {

using Emit = std::function<void(std::string_view)>;

// Quotes are escaped as well as the angle brackets because the result also goes into attribute
// values, such as the title of a name cell. Each character is looked at once, so an ampersand that
// an escape brings in is not escaped again.
std::string html_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// A JSON string. "<", ">" and "&" are escaped too, so that no text can end the script element
// the data stands in; bytes of 0x80 and above pass as they are (paths are UTF-8, or as good).
std::string json_string(std::string_view text)
{
    std::string out = "\"";
    // The bytes are taken as unsigned: where char is signed, a UTF-8 byte such as 0xC3 would be
    // negative, pass the test for below 0x20 and be escaped as a control character.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// The format must take exactly one double. Text beyond 63 characters is cut, and the decimal point
// is that of the C locale, which has to be "." for the JSON callers.
std::string number(double value, const char* format)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// JSON has no infinity: a PSNR of equal pictures is null.
std::string json_psnr(double psnr) { return std::isinf(psnr) ? "null" : number(psnr, "%.6f"); }

// Two lower-case digits per byte, high half first and no separator, so byte k stands at characters
// 2k and 2k + 1. A size of 0 gives an empty string without touching the pointer.
std::string hex_bytes(const uint8_t* bytes, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * size);
    for (size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Six digits per entry, red first; the top byte is dropped, so 0xF8102030 gives "102030".
std::string palette_hex(const std::array<uint32_t, coded_palette_size>& palette)
{
    std::vector<uint8_t> rgb;
    for (uint32_t entry : palette) {
        rgb.push_back(uint8_t(entry >> 16));
        rgb.push_back(uint8_t(entry >> 8));
        rgb.push_back(uint8_t(entry));
    }
    return hex_bytes(rgb.data(), rgb.size());
}

// Writes the PNG as a quoted JSON string holding a base64 data URI. Neither the prefix nor the
// base64 alphabet has a character that JSON or a script element would need escaped, so json_string
// is not called.
void emit_data_uri(const Emit& emit, const std::vector<uint8_t>& png)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "\"data:image/png;base64,";
    // Every 3 bytes or part of 3 take 4 characters, so 4 bytes take (4 + 2) / 3 * 4 = 8; the last
    // 1 is the closing quote.
    out.reserve(out.size() + (png.size() + 2) / 3 * 4 + 1);
    for (size_t i = 0; i < png.size(); i += 3) {
        // Three bytes make one 24-bit number, cut into four 6-bit digits: 0x89 0x50 0x4E gives 34,
        // 21, 1, 14, which is "iVBO". Bytes past the end count as 0, and the digits that would
        // hold nothing but them become "=", two when one byte is left and one when two are.
        const uint32_t n = uint32_t(png[i]) << 16 |
            (i + 1 < png.size() ? uint32_t(png[i + 1]) << 8 : 0) |
            (i + 2 < png.size() ? uint32_t(png[i + 2]) : 0);
        out += digits[n >> 18];
        out += digits[(n >> 12) & 63];
        out += i + 1 < png.size() ? digits[(n >> 6) & 63] : '=';
        out += i + 2 < png.size() ? digits[n & 63] : '=';
    }
    out += '"';
    emit(out);
}

// The rows and the data both take the name from here, so they agree. Without a name, "a/b.bmp"
// gives "b.bmp", and a source with no slash is given whole.
std::string shown_name(const ReportTexture& texture)
{
    if (!texture.name.empty())
        return texture.name;
    const size_t slash = texture.source.rfind('/');
    return slash == std::string::npos ? texture.source : texture.source.substr(slash + 1);
}

// "1234567" as "1,234,567".
std::string grouped(int64_t value)
{
    const std::string digits = std::to_string(value < 0 ? -value : value);
    std::string out = value < 0 ? "-" : "";
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where a multiple of three digits remains: for 1234567 at i = 1 (6 left)
        // and i = 4 (3 left). The test of i keeps "123" from starting with one, and the sign is
        // kept out of the count.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

// An unknown picture size falls back to the covered size. A picture over the coded size on either
// side shows both: 512 by 128 covered as 256 by 128 reads "512×128 (256×128 coded)".
std::string size_text(const ReportTexture& texture)
{
    if (texture.picture_width <= 0 || texture.picture_height <= 0)
        return std::to_string(texture.width) + "\u00d7" + std::to_string(texture.height);
    std::string text =
        std::to_string(texture.picture_width) + "\u00d7" + std::to_string(texture.picture_height);
    if (texture.picture_width > coded_texture_size || texture.picture_height > coded_texture_size)
        text += " (" + std::to_string(texture.width) + "\u00d7" + std::to_string(texture.height) +
            " coded)";
    return text;
}

std::string psnr_text(double psnr) { return std::isinf(psnr) ? "\u221e" : number(psnr, "%.2f"); }

std::string effort_text(const ReportTexture& texture)
{
    return (texture.effort > 0 ? std::to_string(texture.effort) : std::string("auto")) + " / " +
        grouped(texture.trials);
}

// The textures worst first: by PSNR, then by error (larger first), then by source path.
using Order = std::vector<const ReportTexture*>;
// The pointers lead into run.textures, so the run must outlive the order and its textures must not
// be moved meanwhile. An infinite PSNR sorts last, two infinite ones compare equal and go on to
// the error, and full ties keep the order written.
Order worst_first(const ReportRun& run)
{
    Order order;
    for (const ReportTexture& texture : run.textures)
        order.push_back(&texture);
    std::stable_sort(order.begin(), order.end(),
                     [](const ReportTexture* a, const ReportTexture* b) {
                         if (a->psnr != b->psnr)
                             return a->psnr < b->psnr;
                         if (a->error != b->error)
                             return a->error > b->error;
                         return a->source < b->source;
                     });
    return order;
}

// The images get no src here, only their size; data-index is the position that the data's "index"
// and the ids of the picture elements repeat.
void emit_rows(const Emit& emit, const Order& order)
{
    for (size_t i = 0; i < order.size(); ++i) {
        const ReportTexture& texture = *order[i];
        // Thumbnails keep the covered part's shape inside 64x64.
        const int side = std::max(texture.width, texture.height);
        // A covered part of 256 by 64 gives 64 by 16. At 256 by 1 the division gives 0, which is
        // raised to 1 so that the thumbnail keeps some height. Width and height must not both be
        // 0, as side divides; make_report_texture clamps each to at least 1.
        const int thumb_width = std::max(1, 64 * texture.width / side);
        const int thumb_height = std::max(1, 64 * texture.height / side);
        const std::string box = " width=\"" + std::to_string(thumb_width) + "\" height=\"" +
            std::to_string(thumb_height) + "\"";
        emit("<tr data-index=\"" + std::to_string(i) + "\"><td class=\"rank\">" +
             std::to_string(i + 1) + "</td>" +
             "<td class=\"pictures\"><img class=\"thumb\" alt=\"\" title=\"source\"" + box +
             "><img class=\"thumb\" alt=\"\" title=\"result\"" + box +
             "><canvas class=\"thumb\" title=\"difference\"" + box + "></canvas></td>" +
             "<td class=\"name\" title=\"" + html_text(texture.source) + "\">" +
             html_text(shown_name(texture)) + "</td><td>" + size_text(texture) +
             "</td><td class=\"number\">" + grouped(texture.error) + "</td><td class=\"number\">" +
             psnr_text(texture.psnr) + "</td><td class=\"number\">" + effort_text(texture) +
             "</td><td class=\"number\">" + number(texture.seconds, "%.1f s") + "</td></tr>\n");
    }
}

void emit_failures(const Emit& emit, const ReportRun& run)
{
    for (const ReportFailure& failure : run.failures)
        emit("<tr><td class=\"name\">" + html_text(failure.path) + "</td><td>" +
             html_text(failure.reason) + "</td></tr>\n");
}

// A JSON array in the order of the rows. The separator comes before each element but the first, so
// there is no trailing comma and an empty run still gives a valid empty array. Texts go through
// json_string; the hex strings are quoted directly, having nothing to escape.
void emit_data(const Emit& emit, const Order& order)
{
    emit("[");
    for (size_t i = 0; i < order.size(); ++i) {
        const ReportTexture& t = *order[i];
        emit(std::string(i ? ",\n" : "\n") + "{\"index\":" + std::to_string(i) +
             ",\"name\":" + json_string(shown_name(t)) + ",\"source\":" + json_string(t.source) +
             ",\"result\":" + json_string(t.result) + ",\"width\":" + std::to_string(t.width) +
             ",\"height\":" + std::to_string(t.height) +
             ",\"picture_width\":" + std::to_string(t.picture_width) +
             ",\"picture_height\":" + std::to_string(t.picture_height) +
             ",\"error\":" + std::to_string(t.error) + ",\"psnr\":" + json_psnr(t.psnr) +
             ",\"effort\":" + std::to_string(t.effort) + ",\"trials\":" + std::to_string(t.trials) +
             ",\"seconds\":" + number(t.seconds, "%.3f") + ",\"palette\":\"" +
             palette_hex(t.palette) + "\",\"windows\":\"" +
             hex_bytes(t.windows.data(), t.windows.size()) + "\"}");
    }
    emit("\n]");
}

void emit_run(const Emit& emit, const ReportRun& run)
{
    emit("{\"title\":" + json_string(run.title) +
         ",\"written\":" + std::to_string(run.textures.size()) + ",\"failed\":" +
         std::to_string(run.failures.size()) + ",\"skipped\":" + std::to_string(run.skipped) +
         ",\"stopped\":" + (run.stopped ? "true" : "false") +
         ",\"not_finished\":" + std::to_string(run.not_finished) +
         ",\"seconds\":" + number(run.seconds, "%.3f") + ",\"failures\":[");
    for (size_t i = 0; i < run.failures.size(); ++i)
        emit(std::string(i ? "," : "") + "{\"path\":" + json_string(run.failures[i].path) +
             ",\"reason\":" + json_string(run.failures[i].reason) + "}");
    emit("]}");
}

// Each texture's pictures in an element of their own, read only when its row comes into view:
// the page never parses the whole of them at once.
void emit_pictures(const Emit& emit, const Order& order)
{
    // Each element holds an array of two strings, the source picture at 0 and the result at 1.
    for (size_t i = 0; i < order.size(); ++i) {
        emit("<script type=\"application/json\" id=\"palettise-pictures-" + std::to_string(i) +
             "\">[");
        emit_data_uri(emit, order[i]->source_png);
        emit(",");
        emit_data_uri(emit, order[i]->result_png);
        emit("]</script>\n");
    }
}

// The result is already escaped for HTML, so the caller emits it as it is.
std::string summary_text(const ReportRun& run)
{
    std::string text = std::to_string(run.textures.size()) + " written, " +
        std::to_string(run.failures.size()) + " failed, " + std::to_string(run.skipped) +
        " skipped, " + std::to_string(run.not_finished) + " stopped, " +
        number(run.seconds, "%.1f s");
    if (run.stopped)
        text += " \u2014 the run was stopped before its end";
    return html_text(text);
}

// Markers are names between two pairs of "@@". In "a@@TITLE@@b" open is 1 and close is 8, the
// marker is the 5 characters from 3, and the copy goes on at 10. Only the template is searched,
// never the text put in, so a title that contains a marker stays plain text.
void emit_page(const Emit& emit, const ReportRun& run)
{
    const std::string_view page = report_page_template;
    const Order order = worst_first(run);
    size_t at = 0;
    for (;;) {
        const size_t open = page.find("@@", at);
        const size_t close = open == std::string_view::npos ? open : page.find("@@", open + 2);
        // With no complete marker left, the rest of the template goes out unchanged, a lone "@@"
        // included.
        if (close == std::string_view::npos) {
            emit(page.substr(at));
            return;
        }
        emit(page.substr(at, open - at));
        const std::string_view marker = page.substr(open + 2, close - open - 2);
        if (marker == "TITLE")
            emit(html_text(run.title));
        else if (marker == "SUMMARY")
            emit(summary_text(run));
        else if (marker == "ROWS")
            emit_rows(emit, order);
        else if (marker == "FAILURE_COUNT")
            emit(std::to_string(run.failures.size()));
        else if (marker == "FAILURES")
            emit_failures(emit, run);
        else if (marker == "DATA")
            emit_data(emit, order);
        else if (marker == "RUN")
            emit_run(emit, run);
        else if (marker == "PICTURES")
            emit_pictures(emit, order);
        // Reached for an unknown marker too, which therefore vanishes from the page with nothing
        // in its place.
        at = close + 2;
    }
}

}  // namespace

std::string report_page(const ReportRun& run)
{
    std::string page;
    emit_page([&page](std::string_view part) { page += part; }, run);
    return page;
}

WriteResult write_report(const std::string& file_name, const ReportRun& run)
{
    return write_file_atomically(file_name, [&run](const FileAppend& append) {
        // An Emit callback returns nothing, so emit_page cannot be told to stop. After the first
        // failed append this flag makes the remaining pieces do nothing, and its return tells
        // write_file_atomically whether the whole page was appended.
        bool ok = true;
        emit_page(
            [&](std::string_view part) {
                if (ok)
                    ok = append(reinterpret_cast<const uint8_t*>(part.data()), part.size());
            },
            run);
        return ok;
    });
}
