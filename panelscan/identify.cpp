// The entry point: finds the grey board in one raw band frame and checks that it lies inside.
#include "panelscan_steps.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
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

// The code's angle from all four corners, taken the quarter turn that lies nearest rotate: rotate
// (from zbar's whole-pixel top corners) says which edge counts as the upper one, the corners
// how steep it is.
double levellingAngle(const cv::Point2d corners[4], double rotate)
{
    const double angle = calcCodeAngle(corners);
    return angle - 90.0 * std::round((angle - rotate) / 90.0);
}

// Centre and corners of the grey area for a code with these corners (zbar's order); returns the
// position check.
int locate(DataContainer &record, const cv::Point2d corners[4], int rows, int cols)
{
    cv::Point2d codeCenter;
    calcCenter(codeCenter, corners);
    record.qrcode_center = {static_cast<float>(codeCenter.x), static_cast<float>(codeCenter.y)};

    // Turn the frame so that the code's upper edge is level; the turned frame is larger so that
    // no corner leaves it.
    const double angle = levellingAngle(corners, record.rotate);
    const cv::Size frame(cols, rows);
    const cv::Mat toUpright = cv::getRotationMatrix2D(cv::Point2f(cols / 2.0f, rows / 2.0f), angle, 1.0);
    const cv::Size upright =
        cv::RotatedRect(cv::Point2f(), cv::Size2f(frame), static_cast<float>(angle)).boundingRect().size();
    cv::Mat toFrame;
    cv::invertAffineTransform(toUpright, toFrame);

    cv::Point2d rotated[4];
    applyRotationToPoints(rotated, corners, 4, toUpright, frame, upright);
    cv::Point2d uprightCenter;
    calcCenter(uprightCenter, rotated);

    cv::Point2d center;
    cv::Point2d vertices[4];
    search_grayboard(center, record.gray_type, rotated, uprightCenter, frame, upright, toFrame, vertices);
    // Checked as stored, so that the caller never sees a corner on the far edge that passed.
    record.grayboard_center = {static_cast<float>(center.x), static_cast<float>(center.y)};
    center = {record.grayboard_center.x, record.grayboard_center.y};
    for (int i = 0; i < 4; ++i) {
        record.vertices[i] = {static_cast<float>(vertices[i].x), static_cast<float>(vertices[i].y)};
        vertices[i] = {record.vertices[i].x, record.vertices[i].y};
    }
    return checkGrayboardPosition(center, vertices, cols, rows);
}

} // namespace

extern "C" {

int locateGrayboard(DataContainer *container, int rows, int cols)
{
    if (container == nullptr || rows <= 0 || cols <= 0) {
        return -1;
    }
    try {
        cv::Point2d corners[4];
        for (int i = 0; i < 4; ++i) {
            corners[i] = {container->qrcode_corners[i].x, container->qrcode_corners[i].y};
        }
        return locate(*container, corners, rows, cols);
    } catch (...) {
        return -1;
    }
}

int indentify_process_traced(const unsigned short *raw, DataContainer *containers, int rows, int cols,
                             PanelScanTrace *trace)
{
    PanelScanTrace local {};
    PanelScanTrace &t = trace != nullptr ? *trace : local;
    t = PanelScanTrace {};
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
        const cv::Mat unsmoothed = gray.clone();
        int found = scannerImage(gray, &record, 0);
        t.scans = 1;
        if (!found) {
            // The box filter can leave a sharp code held square to the frame unreadable to zbar
            // (its module edges become ramps whose middles fall on whole pixels), while the frame
            // as it is reads at once.
            found = readQrCode(unsmoothed, &record);
            t.unsmoothed_scans = 1;
        }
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
        // gray went through the scan's smoothing, whichever scan read the code.
        cv::Point2d corners[4];
        refineCodeCorners(gray, record.qrcode_corners, corners);
        return locate(record, corners, rows, cols);
    } catch (...) {
        return PANELSCAN_NO_CODE;
    }
}

int indentify_process(const unsigned short *raw, DataContainer *containers, int rows, int cols, int /*unused*/)
{
    return indentify_process_traced(raw, containers, rows, cols, nullptr);
}

} // extern "C"
