// The entry point: finds the grey board in one raw band frame and checks that it lies inside.
#include "panelscan_steps.h"

#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstring>

namespace {

constexpr double kDarkMean = 40.0;
constexpr double kBrightMean = 200.0;
constexpr int kBoardSerialLength = 11;

bool isBoardSerial(const DataContainer &record)
{
    return record.sn_length == kBoardSerialLength && std::strncmp(record.sn, "CA", 2) == 0;
}

// Centre and corners of the grey area for the code in record; returns the position check.
int locate(DataContainer &record, int rows, int cols)
{
    cv::Point2f corners[4];
    cv::Point truncated[4];
    for (int i = 0; i < 4; ++i) {
        corners[i] = {record.qrcode_corners[i].x, record.qrcode_corners[i].y};
        truncated[i] = {static_cast<int>(corners[i].x), static_cast<int>(corners[i].y)};
    }
    cv::Point codeCenter;
    calcCenter(codeCenter, corners);
    record.qrcode_center = {static_cast<float>(codeCenter.x), static_cast<float>(codeCenter.y)};

    // Turn the frame so that the code's upper edge is level; the turned frame is larger so that
    // no corner leaves it.
    const cv::Size frame(cols, rows);
    const cv::Mat toUpright = cv::getRotationMatrix2D(cv::Point2f(cols / 2.0f, rows / 2.0f), record.rotate, 1.0);
    const cv::Size upright =
        cv::RotatedRect(cv::Point2f(), cv::Size2f(frame), static_cast<float>(record.rotate)).boundingRect().size();
    cv::Mat toFrame;
    cv::invertAffineTransform(toUpright, toFrame);

    cv::Point rotated[4];
    applyRotationToPoints(rotated, truncated, 4, toUpright, frame, upright);
    cv::Point2f rotatedF[4];
    for (int i = 0; i < 4; ++i) {
        rotatedF[i] = rotated[i];
    }
    cv::Point uprightCenter;
    calcCenter(uprightCenter, rotatedF);

    cv::Point center;
    cv::Point vertices[4];
    search_grayboard(center, record.gray_type, rotated, uprightCenter, frame, upright, toFrame, vertices);
    record.grayboard_center = {static_cast<float>(center.x), static_cast<float>(center.y)};
    for (int i = 0; i < 4; ++i) {
        record.vertices[i] = {static_cast<float>(vertices[i].x), static_cast<float>(vertices[i].y)};
    }
    return checkGrayboardPosition(center, vertices, cols, rows);
}

}  // namespace

extern "C" {

int locateGrayboard(DataContainer *container, int rows, int cols)
{
    if (container == nullptr || rows <= 0 || cols <= 0) {
        return -1;
    }
    try {
        return locate(*container, rows, cols);
    } catch (...) {
        return -1;
    }
}

int indentify_process_traced(const unsigned short *raw, DataContainer *containers, int rows, int cols,
                             PanelScanTrace *trace)
{
    PanelScanTrace local{};
    PanelScanTrace &t = trace != nullptr ? *trace : local;
    t = PanelScanTrace{};
    // The caller acts on 100 without reading the record: an unusable frame is one without a code.
    if (raw == nullptr || containers == nullptr || rows <= 0 || cols <= 0) {
        return PANELSCAN_NO_CODE;
    }
    try {
        cv::Mat gray;
        if (raw2Mat(raw, rows, cols, gray) != 0) {
            return PANELSCAN_NO_CODE;
        }
        DataContainer &record = containers[0];
        int found = scannerImage(gray, &record, 0);
        t.scans = 1;
        t.mean_brightness = calcBrightness(gray) / (static_cast<double>(rows) * cols);
        std::printf("panelscan: mean brightness %.2f\n", t.mean_brightness);

        if (!found && (t.mean_brightness < kDarkMean || t.mean_brightness > kBrightMean)) {
            // Frames far too dark or too bright get one more try with their extremes pulled inwards.
            cv::Mat adjusted;
            adjustBrightness(adjusted, gray);
            found = scannerImage(adjusted, &record, 0);
            t.scans = 2;
        }
        if (!found) {
            return PANELSCAN_NO_CODE;
        }
        // Not a grey-board code: the caller turns it down by its serial, no geometry is needed.
        if (!isBoardSerial(record)) {
            return PANELSCAN_FOUND;
        }
        return locate(record, rows, cols);
    } catch (...) {
        return PANELSCAN_NO_CODE;
    }
}

int indentify_process(const unsigned short *raw, DataContainer *containers, int rows, int cols, int /*unused*/)
{
    return indentify_process_traced(raw, containers, rows, cols, nullptr);
}

}  // extern "C"
