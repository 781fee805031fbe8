// The checks of `zqsim run`: band TIFFs against the board's dump, stored bands against the sensors.
#include "run_checks.h"

#include "virtual_board.h"

#include <sqlite3.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

namespace fs = std::filesystem;

namespace {

constexpr int FRAME_W = 1280, FRAME_H = 960;
constexpr std::size_t FRAME_BYTES = static_cast<std::size_t>(FRAME_W) * FRAME_H * 2;

// The sensor bands the camera wrote to its settings at start, in sensor order; empty when unreadable.
std::vector<int> storedBands(const std::string &root)
{
    std::vector<int> bands;
    std::string path = root + "/opt/vtx/config/config.db";
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT value FROM config WHERE item = ?", -1, &st, nullptr) == SQLITE_OK) {
            for (int s = 1; s <= 6; ++s) {
                std::string item = "Cmos" + std::to_string(s) + "Band";
                sqlite3_bind_text(st, 1, item.c_str(), -1, SQLITE_TRANSIENT);
                const unsigned char *v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_text(st, 0) : nullptr;
                bands.push_back(v ? std::atoi(reinterpret_cast<const char *>(v)) : 0);
                sqlite3_reset(st);
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return bands;
}

// What the board recorded of one capture: the frame each band went to.
struct DumpedCapture {
    std::map<int, std::vector<int>> framesOfBand; // band nm -> frame numbers, in order
    std::map<int, unsigned long> crcOfFrame;      // frame number -> CRC-32 of its bytes
};

bool readDump(const fs::path &dumpDir, uint64_t capture, DumpedCapture &out)
{
    char name[64];
    std::snprintf(name, sizeof name, "capture_%04llu.txt", static_cast<unsigned long long>(capture));
    std::ifstream in(dumpDir / name);
    if (!in)
        return false;
    for (std::string line; std::getline(in, line);) {
        int frame, sensor, band;
        if (std::sscanf(line.c_str(), "frame %d sensor %d band %d", &frame, &sensor, &band) != 3)
            continue;
        out.framesOfBand[band].push_back(frame);
        unsigned long crc = 0;
        if (auto at = line.find(" crc ");
            at != std::string::npos && std::sscanf(line.c_str() + at, " crc %lx", &crc) == 1)
            out.crcOfFrame[frame] = crc;
    }
    return !out.framesOfBand.empty();
}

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
    if (std::sscanf(name.c_str(), "ZQ350_%d_%dnm(%d).tif", &idx, &band, &position) < 2 || idx != n)
        return "unexpected name";
    auto it = dump.framesOfBand.find(band);
    if (it == dump.framesOfBand.end())
        return "no rendered frame of band " + std::to_string(band);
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
    std::vector<uint8_t> pixels(FRAME_BYTES);
    if (w != FRAME_W || h != FRAME_H || bps != 16 || spp != 1) {
        error = "image is " + std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(bps) + "-bit";
    } else {
        for (uint32_t row = 0; row < h && error.empty(); ++row)
            if (TIFFReadScanline(tif, pixels.data() + static_cast<std::size_t>(row) * FRAME_W * 2, row) < 0)
                error = "unreadable row " + std::to_string(row);
    }
    uint32_t xmpLen = 0;
    void *xmp = nullptr;
    std::string packet;
    if (TIFFGetField(tif, TIFFTAG_XMLPACKET, &xmpLen, &xmp) && xmp)
        packet.assign(static_cast<const char *>(xmp), xmpLen);
    TIFFClose(tif);
    if (!error.empty())
        return error;
    if (!tiffMessages.empty())
        return "libtiff: " + tiffMessages;

    auto crc = dump.crcOfFrame.find(frame);
    if (crc == dump.crcOfFrame.end())
        return "no record of the rendered frame " + std::to_string(frame);
    if (::crc32(0L, pixels.data(), static_cast<uInt>(pixels.size())) != crc->second)
        return "pixels differ from the rendered frame " + std::to_string(frame);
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
    std::snprintf(prefix, sizeof prefix, "ZQ350_%04d_", n);
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto &dir : fs::directory_iterator(card, ec)) {
        if (dir.path().filename().string().rfind("IMG_SET_", 0) != 0)
            continue;
        for (const auto &f : fs::directory_iterator(dir.path(), ec)) {
            std::string name = f.path().filename().string();
            if (name.rfind(prefix, 0) == 0 && f.path().extension() == ".tif")
                files.push_back(f.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Every file of every capture against what the board rendered; counts the bytes and the failures.
void checkPictures(const std::vector<std::pair<int, uint64_t>> &taken, const fs::path &card, const fs::path &dumpDir,
                   RunResult &result)
{
    // libtiff's warnings and errors become part of the file's verdict.
    TIFFSetWarningHandler(collectTiffMessage);
    TIFFSetErrorHandler(collectTiffMessage);
    std::error_code ec;
    for (auto [n, capture] : taken) {
        DumpedCapture dump;
        bool haveDump = readDump(dumpDir, capture, dump);
        for (const fs::path &f : captureFiles(card, n)) {
            result.bytes += fs::file_size(f, ec);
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
    bool bandsOk = stored.size() == SENSOR_COUNT;
    std::string read;
    for (int s = 0; s < SENSOR_COUNT; ++s) {
        int nm = static_cast<int>(board.sensors().bandNm(s));
        fitted += (s ? "," : "") + std::to_string(nm);
        read += (s ? "," : "") + (bandsOk ? std::to_string(stored[s]) : std::string("?"));
        bandsOk = bandsOk && stored[s] == nm;
    }
    if (!bandsOk)
        std::printf("  FAIL the camera stored bands %s; the sensors carry %s\n", read.c_str(), fitted.c_str());
    return bandsOk;
}
