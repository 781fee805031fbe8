// Small helpers shared by the metadata tests: a scratch folder, whole-file reads, a JPEG made with
// libjpeg, and a test environment that keeps log files inside a scratch board root.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <jpeglib.h>
#include <string>
#include <vector>

struct ScratchDir {
    std::string path;
    ScratchDir()
    {
        char tmpl[] = "/tmp/zqmeta.XXXXXX";
        const char *p = mkdtemp(tmpl);
        path = p ? p : "/tmp";
    }
    ~ScratchDir() { std::filesystem::remove_all(path); }
    std::string file(const std::string &name) const { return path + "/" + name; }
    size_t entries() const
    {
        return size_t(std::distance(std::filesystem::directory_iterator(path), std::filesystem::directory_iterator()));
    }
};

inline std::vector<uint8_t> readFile(const std::string &name)
{
    std::ifstream in(name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string &name, const std::vector<uint8_t> &bytes)
{
    std::ofstream out(name, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

inline bool fileExists(const std::string &name) { return std::filesystem::exists(name); }

// An 8-bit greyscale JPEG (JFIF APP0 then DQT, as libjpeg writes it).
inline std::vector<uint8_t> makeGreyJpeg(int w, int h, int quality = 80)
{
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char *out = nullptr;
    unsigned long len = 0;
    jpeg_mem_dest(&c, &out, &len);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    std::vector<JSAMPLE> row(static_cast<size_t>(w));
    while (c.next_scanline < c.image_height) {
        for (int x = 0; x < w; ++x)
            row[size_t(x)] = JSAMPLE((x * 3 + c.next_scanline * 5) & 0xFF);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    std::vector<uint8_t> jpeg(out, out + len);
    std::free(out);
    jpeg_destroy_compress(&c);
    return jpeg;
}

// Logs at levels 0 and 1 go to files under the board root; keep them inside a scratch folder.
class ScratchRootEnvironment : public ::testing::Environment {
public:
    void SetUp() override { setenv("ZQCAM_ROOT", root_.path.c_str(), 1); }

private:
    ScratchDir root_;
};
