// The grey reference board: its code, its drawing as a scene patch and its truth.
#include "grey_board.h"

#include <qrencode.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace {

// Board layout of a board whose code carries values: grey area 1.4 code sides below the code's
// centre, its side 1.5 / sqrt(2) code sides; the plate reaches a little beyond both.
constexpr double GREY_DISTANCE = 1.4;
// About 1.0607 code sides, so the grey square's diagonal is 1.5 code sides.
constexpr double GREY_SIDE = 1.5 / 1.4142135623730951;
// The plate keeps 4 modules of quiet zone around the code and 2 modules of margin beyond the grey
// square.
constexpr int QUIET_MODULES = 4;
constexpr int MARGIN_MODULES = 2;

// Lets the unique_ptr free the encoded code on every return path.
struct QrDeleter {
    void operator()(QRcode *code) const { QRcode_free(code); }
};

// Piecewise constant per 10 nm: every wavelength in a bin reads its position's value.
Spectrum boardSpectrum(const std::array<int, BOARD_POSITIONS> &percent)
{
    Spectrum s;
    // Bins 30..99 cover 300 to 999.999 nm. Each bin gets two points with the same value, at its
    // start and just before the next bin, so interpolation stays flat inside it: bin 55 puts
    // percent[boardSpectrumPosition(550)] / 100 at both 550 and 559.999 nm.
    for (int bin = 30; bin < 100; ++bin) {
        double r = percent[static_cast<std::size_t>(boardSpectrumPosition(bin * 10))] / 100.0;
        s.emplace_back(bin * 10.0, r);
        s.emplace_back(bin * 10.0 + 9.999, r);
    }
    return s;
}

} // namespace

int boardSpectrumPosition(int nm)
{
    // Looked up by nm / 10. For example, 555 nm gives 55, which gives position 4, and 500 nm gives
    // 50, which is not listed and gives position 0.
    static const int map[][2] = {{45, 1},  {49, 2},  {53, 3},  {55, 4},  {57, 5},  {61, 6},  {65, 7},  {66, 8}, {68, 9},
                                 {72, 10}, {75, 11}, {78, 12}, {80, 13}, {84, 14}, {90, 15}, {94, 16}, {99, 17}};
    if (nm < 0 || nm > 999)
        return 0;
    for (const auto &e : map)
        if (e[0] == nm / 10)
            return e[1];
    return 0;
}

double GreyBoardTruth::reflectanceAt(double nm) const
{
    // The wavelength is truncated to whole nm before the lookup, so 559.9 reads like 559.
    return percent[static_cast<std::size_t>(boardSpectrumPosition(static_cast<int>(nm)))] / 100.0;
}

bool makeGreyBoard(const GreyBoardSpec &spec, ScenePatch &patch, GreyBoardTruth &truth, std::string &error)
{
    std::string text = spec.serial;
    for (int v : spec.percent)
        text += "," + std::to_string(v);
    // The text is the serial followed by each percent after a comma. Version 0 lets the library
    // pick the smallest symbol, with error correction level M, 8-bit mode and case kept.
    std::unique_ptr<QRcode, QrDeleter> code(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
    // A module below one pixel would make the code zero pixels wide.
    if (!code || spec.module < 1) {
        error = "cannot encode the board's code";
        return false;
    }
    const int m = spec.module;
    const int side = code->width * m;
    // For example, a 29-module code at m = 8 has a side of 232, which gives codeLeft 330 - 116 =
    // 214 and codeTop 190 - 116 = 74.
    const int codeLeft = spec.codeCenterX - side / 2, codeTop = spec.codeCenterY - side / 2;
    // The centre is taken from the integer corner, so an odd side moves it half a pixel from the
    // spec: side 231 gives codeLeft 215 and cx 330.5.
    const double cx = codeLeft + side / 2.0, cy = codeTop + side / 2.0;
    // With side 232, gy = 190 + 1.4 * 232 = 514.8 and half ≈ 123.0.
    const double gx = cx, gy = cy + GREY_DISTANCE * side, half = GREY_SIDE * side / 2.0;

    // The plate is as wide as the wider of the code's quiet zone and the grey square's margin. It
    // is rounded outward to whole pixels.
    const int left =
        static_cast<int>(std::floor(std::min(codeLeft - QUIET_MODULES * m * 1.0, gx - half - MARGIN_MODULES * m)));
    const int right = static_cast<int>(
        std::ceil(std::max(codeLeft + side + QUIET_MODULES * m * 1.0, gx + half + MARGIN_MODULES * m)));
    // The top comes from the code alone, because the grey square lies below it.
    const int top = codeTop - QUIET_MODULES * m;
    const int bottom = static_cast<int>(std::ceil(gy + half + MARGIN_MODULES * m));
    // The whole plate must lie inside the view, because the mask and the patch are indexed from
    // its corner.
    if (left < 0 || top < 0 || right > Scene::WIDTH || bottom > Scene::HEIGHT) {
        error = "the board does not fit in the view";
        return false;
    }

    patch = ScenePatch {};
    patch.name = "greyboard";
    patch.x = left;
    patch.y = top;
    patch.w = right - left;
    patch.h = bottom - top;
    patch.surface = boardSpectrum(spec.percent);
    patch.marked = {{300, spec.inkReflectance}, {1000, spec.inkReflectance}};
    // Holds one byte per plate pixel: 1 where a dark module prints ink at inkReflectance, 0 for
    // the grey surface.
    patch.mask.assign(static_cast<std::size_t>(patch.w) * static_cast<std::size_t>(patch.h), 0);
    for (int r = 0; r < code->width; ++r) {
        for (int c = 0; c < code->width; ++c) {
            // Bit 0 of each module byte marks a dark module. Light modules keep mask 0.
            if (!(code->data[r * code->width + c] & 1)) // bit 0: a dark module
                continue;
            for (int y = 0; y < m; ++y) {
                // Coordinates are taken relative to the plate's corner. Each dark module fills m
                // rows of m pixels.
                const int py = codeTop + r * m + y - top;
                const int px = codeLeft + c * m - left;
                std::fill_n(patch.mask.begin() + static_cast<std::ptrdiff_t>(py * patch.w + px), m, uint8_t {1});
            }
        }
    }

    truth = GreyBoardTruth {};
    truth.serial = spec.serial;
    truth.text = text;
    truth.codeCenterX = cx;
    truth.codeCenterY = cy;
    truth.codeSide = side;
    truth.centerX = gx;
    truth.centerY = gy;
    truth.greySide = 2.0 * half;
    truth.patchX = patch.x;
    truth.patchY = patch.y;
    truth.patchW = patch.w;
    truth.patchH = patch.h;
    truth.percent = spec.percent;
    return true;
}

bool writeGreyBoardTruth(const std::string &path, const GreyBoardTruth &truth, const std::vector<int> &bandsNm)
{
    // The truth is written to a sibling temporary first and only renamed onto path after a
    // successful flush and close.
    const std::string tmp = path + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (!f)
        return false;
    std::fprintf(f, "serial %s\ntext %s\n", truth.serial.c_str(), truth.text.c_str());
    std::fprintf(f, "code_center %.2f %.2f\ncode_side %.2f\n", truth.codeCenterX, truth.codeCenterY, truth.codeSide);
    std::fprintf(f, "center %.2f %.2f\ngrey_side %.2f\n", truth.centerX, truth.centerY, truth.greySide);
    std::fprintf(f, "patch %d %d %d %d\n", truth.patchX, truth.patchY, truth.patchW, truth.patchH);
    for (int nm : bandsNm)
        std::fprintf(f, "band %d %.4f\n", nm, truth.reflectanceAt(nm));
    bool ok = std::fflush(f) == 0;
    // fclose runs even when the flush failed, so the file is always closed, and either failure
    // fails the write.
    ok = std::fclose(f) == 0 && ok;
    std::error_code ec;
    if (ok)
        std::filesystem::rename(tmp, path, ec);
    if (!ok || ec) {
        // On any failure the temporary is removed and path is left as it was.
        std::filesystem::remove(tmp, ec);
        return false;
    }
    return true;
}
