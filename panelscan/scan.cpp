// QR reading: smooths an 8-bit frame, reads it with zbar and fills the result record.
#include "panelscan_steps.h"

#include <opencv2/imgproc.hpp>
#include <zbar.h>

#include <cstring>
#include <memory>

namespace {

struct ScannerDeleter {
    void operator()(zbar::zbar_image_scanner_t *s) const { zbar::zbar_image_scanner_destroy(s); }
};
struct ImageDeleter {
    void operator()(zbar::zbar_image_t *i) const { zbar::zbar_image_destroy(i); }
};

// Fills a fresh record from one symbol with four location points.
void recordSymbol(const zbar::zbar_symbol_t *symbol, DataContainer *container)
{
    DataContainer work;
    std::memset(&work, 0, sizeof work);
    work.err_code = container->err_code;
    // A rejected text leaves the serial empty: the caller then turns the code down by its serial.
    parseData(&work, zbar::zbar_symbol_get_data(symbol));
    for (int i = 0; i < 4; ++i) {
        work.qrcode_corners[i].x = static_cast<float>(zbar::zbar_symbol_get_loc_x(symbol, i));
        work.qrcode_corners[i].y = static_cast<float>(zbar::zbar_symbol_get_loc_y(symbol, i));
    }
    work.rotate = calcrotate(work.qrcode_corners);
    work.gray_type = work.values_count != 0 ? 1 : 0;
    std::memcpy(container, &work, sizeof work);
}

} // namespace

extern "C" {

int readQrCode(const cv::Mat &image, DataContainer *container)
{
    if (container == nullptr || image.empty() || image.type() != CV_8UC1 || !image.isContinuous()) {
        return 0;
    }
    try {
        std::unique_ptr<zbar::zbar_image_scanner_t, ScannerDeleter> scanner(zbar::zbar_image_scanner_create());
        std::unique_ptr<zbar::zbar_image_t, ImageDeleter> zimage(zbar::zbar_image_create());
        if (!scanner || !zimage) {
            return 0;
        }
        // A board carries nothing but its QR code. The rows of a code held straight also read as
        // bars and spaces, and a 1-D decoder that took them would void the code's own reading.
        zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
        zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
        zbar::zbar_image_set_format(zimage.get(), zbar_fourcc('Y', '8', '0', '0'));
        zbar::zbar_image_set_size(zimage.get(), static_cast<unsigned>(image.cols), static_cast<unsigned>(image.rows));
        // zbar only reads the pixels, and the image outlives the scan: no copy, no clean-up hook.
        zbar::zbar_image_set_data(zimage.get(), image.data, image.total(), nullptr);
        if (zbar::zbar_scan_image(scanner.get(), zimage.get()) <= 0) {
            return 0;
        }

        const zbar::zbar_symbol_t *first = zbar::zbar_image_first_symbol(zimage.get());
        if (first == nullptr || zbar::zbar_symbol_get_data_length(first) == 0) {
            return 0;
        }
        int read = 0;
        for (const zbar::zbar_symbol_t *symbol = first; symbol != nullptr; symbol = zbar::zbar_symbol_next(symbol)) {
            if (zbar::zbar_symbol_get_type(symbol) != zbar::ZBAR_QRCODE) {
                continue;
            }
            if (zbar::zbar_symbol_get_loc_size(symbol) != 4) {
                return 0;
            }
            recordSymbol(symbol, container);
            ++read;
        }
        return read > 0 ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int scannerImage(cv::Mat &image, DataContainer *container, int /*unused*/)
{
    if (container == nullptr || image.empty() || image.type() != CV_8UC1) {
        return 0;
    }
    try {
        cv::blur(image, image, cv::Size(4, 4), cv::Point(-1, -1), cv::BORDER_DEFAULT);
        if (!image.isContinuous()) {
            image = image.clone();
        }
    } catch (...) {
        return 0;
    }
    return readQrCode(image, container);
}

} // extern "C"
