// The checks of `zqsim run`: band TIFFs against the board's dump, stored bands against the sensors.
#include "run_checks.h"

#include "virtual_board.h"

#include <sqlite3.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include <jpeglib.h>

namespace fs = std::filesystem;

namespace {

// Sizes of one rendered frame: 1280 x 960 pixels of 2 bytes each, 2,457,600 bytes, the length the
// CRC in the board's dump covers.
constexpr int FRAME_W = 1280, FRAME_H = 960;
constexpr std::size_t FRAME_BYTES = static_cast<std::size_t>(FRAME_W) * FRAME_H * 2;

// The sensor bands the camera wrote to its settings at start, in sensor order; empty when unreadable.
std::vector<int> storedBands(const std::string &root)
{
    // Six entries when the query prepares (sensors 1 to 6, a missing or empty row giving 0); empty
    // when the database cannot be opened or queried.
    std::vector<int> bands;
    std::string path = root + "/opt/vtx/config/config.db";
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT value FROM config WHERE item = ?", -1, &st, nullptr) == SQLITE_OK) {
            for (int s = 1; s <= 6; ++s) {
                std::string item = "Cmos" + std::to_string(s) + "Band";
                // SQLITE_TRANSIENT makes SQLite copy the text, since `item` is rebuilt on the next
                // pass; the reset below lets the one statement be stepped again for the next
                // sensor.
                sqlite3_bind_text(st, 1, item.c_str(), -1, SQLITE_TRANSIENT);
                const unsigned char *v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_text(st, 0) : nullptr;
                bands.push_back(v ? std::atoi(reinterpret_cast<const char *>(v)) : 0);
                sqlite3_reset(st);
            }
        }
        sqlite3_finalize(st);
    }
    // SQLite hands back a handle even when opening fails, so it is closed on both paths.
    sqlite3_close(db);
    return bands;
}

// What the board recorded of one capture: the frame each band went to.
struct DumpedCapture {
    std::map<int, std::vector<int>> framesOfBand; // band nm -> frame numbers, in order
    std::map<int, unsigned long> crcOfFrame;      // frame number -> CRC-32 of its bytes
};

// Reads the board's record of board capture `capture` from a file named like capture_0007.txt;
// false when the file is missing or holds no frame line.
bool readDump(const fs::path &dumpDir, uint64_t capture, DumpedCapture &out)
{
    char name[64];
    std::snprintf(name, sizeof name, "capture_%04llu.txt", static_cast<unsigned long long>(capture));
    std::ifstream in(dumpDir / name);
    if (!in)
        return false;
    for (std::string line; std::getline(in, line);) {
        int frame, sensor, band;
        // Lines that do not start with a frame, sensor and band are skipped; a band seen on
        // several sensors collects several frame numbers in file order.
        if (std::sscanf(line.c_str(), "frame %d sensor %d band %d", &frame, &sensor, &band) != 3)
            continue;
        out.framesOfBand[band].push_back(frame);
        // The CRC is optional on a line: a frame without one has no entry, and checkFile then
        // reports that frame as unrecorded.
        unsigned long crc = 0;
        if (auto at = line.find(" crc ");
            at != std::string::npos && std::sscanf(line.c_str() + at, " crc %lx", &crc) == 1)
            out.crcOfFrame[frame] = crc;
    }
    return !out.framesOfBand.empty();
}

// Filled by collectTiffMessage from libtiff's warning and error handlers and cleared before each
// file, so it holds only what libtiff said about the current file.
thread_local std::string tiffMessages;

void collectTiffMessage(const char *module, const char *fmt, va_list ap)
{
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    tiffMessages += std::string(module ? module : "libtiff") + ": " + buf + "; ";
}

// One band file against the frame the board rendered: a clean 1280 x 960 16-bit TIFF whose pixels
// are that frame, with the band and the picture number in its XMP. "" when it passes.
std::string checkFile(const fs::path &file, int n, const DumpedCapture &dump)
{
    // "ZQ350_0001_450nm.tif", or "ZQ350_0001_720nm(3).tif" for a band fitted twice.
    int idx = 0, band = 0, position = -1;
    std::string name = file.filename().string();
    // sscanf returns 2 for a name without "(k)", leaving position at -1; the parsed index ("0001"
    // becomes 1) must equal the picture number being checked.
    if (std::sscanf(name.c_str(), "ZQ350_%d_%dnm(%d).tif", &idx, &band, &position) < 2 || idx != n)
        return "unexpected name";
    auto it = dump.framesOfBand.find(band);
    if (it == dump.framesOfBand.end())
        return "no rendered frame of band " + std::to_string(band);
    // A "(k)" suffix is taken as the frame number itself; otherwise the band's first rendered
    // frame is used.
    int frame = position >= 0 ? position : it->second.front();

    tiffMessages.clear();
    TIFF *tif = TIFFOpen(file.c_str(), "r");
    if (!tif)
        return "not a TIFF: " + tiffMessages;
    uint32_t w = 0, h = 0;
    uint16_t bps = 0, spp = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    std::string error;
    // Rows are read straight into this buffer, two bytes per pixel, so a full read yields exactly
    // the byte layout whose CRC the board recorded.
    std::vector<uint8_t> pixels(FRAME_BYTES);
    if (w != FRAME_W || h != FRAME_H || bps != 16 || spp != 1) {
        error = "image is " + std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(bps) + "-bit";
    } else {
        // Reading stops at the first row libtiff cannot decode.
        for (uint32_t row = 0; row < h && error.empty(); ++row)
            if (TIFFReadScanline(tif, pixels.data() + static_cast<std::size_t>(row) * FRAME_W * 2, row) < 0)
                error = "unreadable row " + std::to_string(row);
    }
    uint32_t xmpLen = 0;
    void *xmp = nullptr;
    std::string packet;
    // The XMP packet is copied out before TIFFClose, because the pointer libtiff returns refers to
    // storage the handle owns.
    if (TIFFGetField(tif, TIFFTAG_XMLPACKET, &xmpLen, &xmp) && xmp)
        packet.assign(static_cast<const char *>(xmp), xmpLen);
    TIFFClose(tif);
    if (!error.empty())
        return error;
    // Any warning counts as a failure, even when every row was read.
    if (!tiffMessages.empty())
        return "libtiff: " + tiffMessages;

    auto crc = dump.crcOfFrame.find(frame);
    if (crc == dump.crcOfFrame.end())
        return "no record of the rendered frame " + std::to_string(frame);
    // zlib's crc32 started from 0 over the whole frame; a single differing byte fails the file.
    if (::crc32(0L, pixels.data(), static_cast<uInt>(pixels.size())) != crc->second)
        return "pixels differ from the rendered frame " + std::to_string(frame);
    // Both XMP checks are plain substring searches for the tag text followed by the expected
    // number and the next '<'.
    if (packet.find("<Camera:CentralWavelength>" + std::to_string(band) + "<") == std::string::npos)
        return "XMP lacks the band";
    if (packet.find("CaptureId>" + std::to_string(n) + "<") == std::string::npos)
        return "XMP lacks the capture number";
    return {};
}

} // namespace

// The band files of picture number `n` on the card, in any set folder.
std::vector<fs::path> captureFiles(const fs::path &card, int n)
{
    char prefix[32];
    // For n = 7 the prefix is "ZQ350_0007_"; only files with that prefix and a .tif extension,
    // inside folders named IMG_SET_*, are collected.
    std::snprintf(prefix, sizeof prefix, "ZQ350_%04d_", n);
    std::vector<fs::path> files;
    std::error_code ec;
    // Errors go to `ec` and end the iteration, so a card that does not exist yet yields no files
    // and the callers keep polling.
    for (const auto &dir : fs::directory_iterator(card, ec)) {
        if (dir.path().filename().string().rfind("IMG_SET_", 0) != 0)
            continue;
        for (const auto &f : fs::directory_iterator(dir.path(), ec)) {
            std::string name = f.path().filename().string();
            if (name.rfind(prefix, 0) == 0 && f.path().extension() == ".tif")
                files.push_back(f.path());
        }
    }
    // Sorted so the listing order does not depend on the directory order.
    std::sort(files.begin(), files.end());
    return files;
}

// Every file of every capture against what the board rendered; counts the bytes and the failures.
void checkPictures(const std::vector<std::pair<int, uint64_t>> &taken, const fs::path &card, const fs::path &dumpDir,
                   RunResult &result)
{
    // libtiff's warnings and errors become part of the file's verdict.
    TIFFSetWarningHandler(collectTiffMessage);
    // The handlers are process-wide in libtiff and stay installed after this call.
    TIFFSetErrorHandler(collectTiffMessage);
    std::error_code ec;
    for (auto [n, capture] : taken) {
        DumpedCapture dump;
        // The dump is looked up by the board's capture number, while the files are found by the
        // camera's picture number; the pairs in `taken` link the two.
        bool haveDump = readDump(dumpDir, capture, dump);
        for (const fs::path &f : captureFiles(card, n)) {
            result.bytes += fs::file_size(f, ec);
            // Without a dump every file of that capture counts as failed.
            std::string why = haveDump ? checkFile(f, n, dump) : "no record of its capture";
            if (!why.empty()) {
                ++result.badFiles;
                std::printf("  FAIL %s: %s\n", f.c_str(), why.c_str());
            }
        }
    }
}

// The camera forgot its bands before the run and must have read them from the sensors at start.
// Sets `fitted` to the sensors' bands; false (with the reason printed) when the stored ones differ.
bool checkBands(const std::string &root, VirtualBoard &board, std::string &fitted)
{
    std::vector<int> stored = storedBands(root);
    // The count must match SENSOR_COUNT before any stored value is compared; otherwise each stored
    // entry prints as "?".
    bool bandsOk = stored.size() == SENSOR_COUNT;
    std::string read;
    for (int s = 0; s < SENSOR_COUNT; ++s) {
        int nm = static_cast<int>(board.sensors().bandNm(s));
        // `fitted` is appended to, so it must come in empty; it ends as the sensors' bands joined
        // by commas.
        fitted += (s ? "," : "") + std::to_string(nm);
        read += (s ? "," : "") + (bandsOk ? std::to_string(stored[s]) : std::string("?"));
        bandsOk = bandsOk && stored[s] == nm;
    }
    if (!bandsOk)
        std::printf("  FAIL the camera stored bands %s; the sensors carry %s\n", read.c_str(), fitted.c_str());
    return bandsOk;
}

namespace {

// libjpeg reports errors through a longjmp back to the reader.
struct JpegError {
    // The libjpeg error manager must stay the first member: cinfo->err points at it, and
    // jpegErrorExit casts that pointer back to the whole struct.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void jpegErrorExit(j_common_ptr cinfo)
{
    auto *e = reinterpret_cast<JpegError *>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->message);
    // Does not return: control goes back to the setjmp in readJpeg with the formatted message kept
    // in `message`.
    std::longjmp(e->jump, 1);
}

uint32_t exifUnsigned(const uint8_t *p, int bytes, bool little)
{
    // Assembles an unsigned value of 2 or 4 bytes in the block's byte order: bytes 01 02 give
    // 0x0201 little-endian and 0x0102 big-endian.
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= static_cast<uint32_t>(p[little ? i : bytes - 1 - i]) << (8 * i);
    return v;
}

// ImageDescription (tag 270, ASCII) of IFD0 in an APP1 Exif block; false when there is none.
bool exifImageDescription(const uint8_t *data, std::size_t size, std::string &out)
{
    // 14 bytes cover the 6-byte Exif header plus the 8-byte TIFF header read below.
    if (size < 14 || std::memcmp(data, "Exif\0\0", 6) != 0)
        return false;
    const uint8_t *tiff = data + 6;
    const std::size_t n = size - 6;
    bool little = tiff[0] == 'I' && tiff[1] == 'I';
    if (!little && !(tiff[0] == 'M' && tiff[1] == 'M'))
        return false;
    // The IFD0 offset is relative to the TIFF header; the entry count needs 2 more bytes within
    // the block.
    uint32_t ifd = exifUnsigned(tiff + 4, 4, little);
    if (ifd + 2 > n)
        return false;
    uint32_t entries = exifUnsigned(tiff + ifd, 2, little);
    for (uint32_t i = 0; i < entries; ++i) {
        // Each entry is 12 bytes: tag, type, count, then the value or its offset; only tag 270
        // with type 2 (ASCII) is accepted.
        std::size_t at = ifd + 2 + 12 * static_cast<std::size_t>(i);
        if (at + 12 > n)
            return false;
        if (exifUnsigned(tiff + at, 2, little) != 270 || exifUnsigned(tiff + at + 2, 2, little) != 2)
            continue;
        uint32_t count = exifUnsigned(tiff + at + 4, 4, little);
        // ASCII values of up to 4 bytes sit in the entry itself; longer ones are found at the
        // offset.
        std::size_t value = count <= 4 ? at + 8 : exifUnsigned(tiff + at + 8, 4, little);
        if (value + count > n)
            return false;
        out.assign(reinterpret_cast<const char *>(tiff + value), count);
        out = out.c_str(); // up to its terminating zero
        return true;
    }
    return false;
}

// The picture as 8-bit grey and its ImageDescription; "" or the reason it cannot be read.
std::string readJpeg(const fs::path &path, std::vector<uint8_t> &pixels, int &width, int &height,
                     std::string &description)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return "cannot open " + path.string();
    jpeg_decompress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegErrorExit;
    // The error path runs when libjpeg calls jpegErrorExit at any later step, including the create
    // call, and releases what was set up.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        std::fclose(f);
        return path.string() + ": " + err.message;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    // Keeps APP1 markers up to the largest marker size, so the Exif block is in marker_list once
    // the header is read.
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    bool described = false;
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m && !described; m = m->next)
        if (m->marker == JPEG_APP0 + 1)
            described = exifImageDescription(m->data, m->data_length, description);
    // Asking for greyscale output gives one byte per pixel, which sizes `pixels` as width x
    // height.
    cinfo.out_color_space = JCS_GRAYSCALE;
    jpeg_start_decompress(&cinfo);
    width = static_cast<int>(cinfo.output_width);
    height = static_cast<int>(cinfo.output_height);
    pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row =
            pixels.data() + static_cast<std::size_t>(cinfo.output_scanline) * static_cast<std::size_t>(width);
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    // The pixels are decoded even when no description was found, but the missing scale is still
    // returned as an error.
    return described ? "" : path.string() + ": no ImageDescription with the picture's scale in its EXIF";
}

const char *materialName(int m)
{
    static const char *const names[MAT_COUNT] = {"crop", "sparse crop", "soil", "water", "road"};
    // Indexes outside the table print as "?".
    return m >= 0 && m < MAT_COUNT ? names[m] : "?";
}

// Materials with fewer kept pixels than this are left out of the comparison.
constexpr int MIN_AREA_PIXELS = 400;

} // namespace

bool checkReflectanceJpeg(const fs::path &jpeg, const Scene &scene, int bandNm, ReflectanceCheck &out,
                          double relTolerance, int margin)
{
    // `out` is reset first, so on early failure it holds only that failure.
    out = ReflectanceCheck {};
    std::vector<uint8_t> pixels;
    int w = 0, h = 0;
    std::string description;
    std::string error = readJpeg(jpeg, pixels, w, h, description);
    char *end = nullptr;
    if (error.empty()) {
        out.scale = std::strtod(description.c_str(), &end);
        // The description must parse as a positive, finite number: it is the reflectance a pixel
        // value of 255 stands for.
        if (end == description.c_str() || !(out.scale > 0.0) || !std::isfinite(out.scale))
            error = jpeg.string() + ": ImageDescription '" + description + "' is not the picture's scale";
    }
    if (error.empty() && (w != Scene::WIDTH || h != Scene::HEIGHT))
        error = jpeg.string() + ": " + std::to_string(w) + " x " + std::to_string(h) + ", not the view's " +
            std::to_string(Scene::WIDTH) + " x " + std::to_string(Scene::HEIGHT);
    if (!error.empty()) {
        out.failures.push_back("band " + std::to_string(bandNm) + " nm: " + error);
        return false;
    }

    // Pixels near an edge between materials, on or near a patch, or near the border are left out:
    // a window of +-margin around a kept pixel holds one material and no patch.
    const int W = Scene::WIDTH, H = Scene::HEIGHT;
    // Integral image with a zero first row and column: entry (x, y) counts the marked pixels above
    // and left of pixel (x, y), which lets any window be summed with four lookups.
    std::vector<uint32_t> bad(static_cast<std::size_t>(W + 1) * (H + 1), 0); // integral image
    for (int y = 0; y < H; ++y) {
        uint32_t row = 0;
        for (int x = 0; x < W; ++x) {
            const SceneMaterial m = scene.materialAt(x, y);
            // A pixel is marked when it lies on a patch or differs in material from its right or
            // lower neighbour.
            row += scene.onPatch(x, y) || (x + 1 < W && scene.materialAt(x + 1, y) != m) ||
                (y + 1 < H && scene.materialAt(x, y + 1) != m);
            bad[static_cast<std::size_t>(y + 1) * (W + 1) + x + 1] =
                bad[static_cast<std::size_t>(y) * (W + 1) + x + 1] + row;
        }
    }
    // Edges are marked on the pixel before them, so the window reaches one pixel further back.
    auto clean = [&](int x, int y) {
        // With margin 2 and x = 10 the window covers columns 7 to 12; windows reaching past the
        // border reject the pixel.
        const int xa = x - margin - 1, ya = y - margin - 1, xb = x + margin, yb = y + margin;
        if (xa < 0 || ya < 0 || xb >= W || yb >= H)
            return false;
        auto at = [&](int xx, int yy) { return bad[static_cast<std::size_t>(yy) * (W + 1) + xx]; };
        // The four-corner sum is the count of marked pixels in the window; zero keeps the pixel.
        return at(xb + 1, yb + 1) - at(xa, yb + 1) - at(xb + 1, ya) + at(xa, ya) == 0;
    };

    std::vector<float> truth(static_cast<std::size_t>(W) * H);
    scene.fillBand(bandNm, truth.data());
    double measured[MAT_COUNT] = {}, expected[MAT_COUNT] = {};
    int count[MAT_COUNT] = {};
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            if (!clean(x, y))
                continue;
            const int m = scene.materialAt(x, y);
            const std::size_t i = static_cast<std::size_t>(y) * W + x;
            // The camera truncates to 8 bits: a pixel stands for the middle of its step.
            measured[m] += (pixels[i] < 255 ? pixels[i] + 0.5 : 255.0) / 255.0 * out.scale;
            expected[m] += truth[i];
            ++count[m];
        }
    }
    // Half of one 8-bit step (scale / 255 / 2), added to the tolerance to allow for truncation.
    const double step = out.scale / 510.0;
    for (int m = 0; m < MAT_COUNT; ++m) {
        if (count[m] < MIN_AREA_PIXELS)
            continue;
        ReflectanceCheck::Area a;
        a.material = materialName(m);
        a.pixels = count[m];
        a.measured = measured[m] / count[m];
        a.truth = expected[m] / count[m];
        // For example, truth 0.4, relTolerance 0.05 and scale 1.0 allow 0.02 + 0.00196, about
        // 0.022.
        a.allowed = relTolerance * a.truth + step;
        if (std::fabs(a.measured - a.truth) > a.allowed) {
            char line[256];
            std::snprintf(line, sizeof line,
                          "band %d nm, %s: mean reflectance %.4f, truth %.4f (%+.1f %%, allowed +-%.4f) over %d pixels",
                          bandNm, a.material.c_str(), a.measured, a.truth, 100.0 * (a.measured / a.truth - 1.0),
                          a.allowed, a.pixels);
            out.failures.push_back(line);
        }
        out.areas.push_back(a);
    }
    // A band with no area large enough to compare fails, so an empty result never passes.
    if (out.areas.empty())
        out.failures.push_back("band " + std::to_string(bandNm) + " nm: no material area large enough to compare");
    return out.failures.empty();
}
