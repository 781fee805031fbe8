// Pixel work on band frames: 8-bit conversion, brightness, sharpening and rotation.
#include "panelscan_steps.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>

namespace {

// Sensor values are 12 bits left-aligned in 16, so full scale is 65520, not 65535.
constexpr double kRawTo8Bit = 255.0 / 65520.0;

// Pixels outside 40..200 are pulled 60 % of the way toward the nearer limit; p = 10 maps to 10 +
// 30 × 0.6 = 28, and p = 250 to 250 − 50 × 0.6 = 220.
constexpr int kDarkLimit = 40;
constexpr int kBrightLimit = 200;
constexpr double kBrightnessPull = 0.6;

cv::Mat brightnessTable()
{
    cv::Mat table(1, 256, CV_8U);
    for (int p = 0; p < 256; ++p) {
        double v = p;
        if (p < kDarkLimit) {
            v = p + (kDarkLimit - p) * kBrightnessPull;
        } else if (p > kBrightLimit) {
            v = p - (p - kBrightLimit) * kBrightnessPull;
        }
        // Every p lands within 0..255 (p = 0 gives 24, p = 255 gives 222), so the saturation never
        // clips.
        table.at<uchar>(p) = cv::saturate_cast<uchar>(std::lround(v));
    }
    return table;
}

} // namespace

extern "C" {

int raw2Mat(const unsigned short *raw, int rows, int cols, cv::Mat &out)
{
    if (raw == nullptr) {
        std::printf("raw data error!\n");
        return -1;
    }
    if (rows <= 0 || cols <= 0) {
        return -1;
    }
    try {
        // convertTo reads the caller's pixels and never writes them, so no copy is needed.
        const cv::Mat wrapped(rows, cols, CV_16UC1, const_cast<unsigned short *>(raw));
        // Full scale 65520 maps to 255; 65535 would give about 255.06, which convertTo saturates
        // to 255.
        wrapped.convertTo(out, CV_8U, kRawTo8Bit, 0.0);
    } catch (...) {
        // On any failure out is left empty rather than holding a previous image.
        out.release();
        return -1;
    }
    return 0;
}

double calcBrightness(const cv::Mat &image)
{
    try {
        // Only channel 0 is summed, as a double, so a whole frame's total cannot overflow.
        return image.empty() ? 0.0 : cv::sum(image)[0];
    } catch (...) {
        return 0.0;
    }
}

void adjustBrightness(cv::Mat &out, const cv::Mat &image)
{
    try {
        // Built on the first call and reused by every later one.
        static const cv::Mat table = brightnessTable();
        cv::LUT(image, table, out);
    } catch (...) {
        out.release();
    }
}

void sharpenImage(cv::Mat &out, const cv::Mat &image)
{
    try {
        cv::Mat blurred;
        cv::GaussianBlur(image, blurred, cv::Size(0, 0), 3.0);
        // Adds twice the image's difference from its blur back to it; for an 8-bit image the
        // result saturates to 0..255.
        cv::addWeighted(image, 3.0, blurred, -2.0, 0.0, out);
    } catch (...) {
        out.release();
    }
}

void rotateImage(cv::Mat &out, const cv::Mat &image, double angle)
{
    try {
        const cv::Point2f centre(image.cols / 2.0f, image.rows / 2.0f);
        cv::Mat m = cv::getRotationMatrix2D(centre, angle, 1.0);
        const cv::Rect bounds =
            cv::RotatedRect(cv::Point2f(), cv::Size2f(image.size()), static_cast<float>(angle)).boundingRect();
        // getRotationMatrix2D keeps the old centre fixed; these shifts move it to the centre of
        // the larger bounds canvas so no corner falls off.
        m.at<double>(0, 2) += bounds.width / 2.0 - image.cols / 2.0;
        m.at<double>(1, 2) += bounds.height / 2.0 - image.rows / 2.0;
        cv::warpAffine(image, out, m, bounds.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    } catch (...) {
        out.release();
    }
}

} // extern "C"
