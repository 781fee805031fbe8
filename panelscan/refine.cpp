// Sub-pixel code corners: zbar reports whole pixels, a few pixels off, and the board geometry
// carries that error up to 2.6 code sides further. The code's outer edges are found again where
// they are solid for certain, along the three finder patterns, and the corners are where the
// fitted edges meet.
#include "panelscan_steps.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr double kProfileStep = 0.5;  // pixels between samples across an edge
constexpr double kAlongStep = 0.5;    // pixels between profiles along an edge
constexpr double kMinContrast = 12.0; // grey levels between quiet zone and ink
constexpr int kMaxHalfProfile = 64;   // samples on each side of an edge, bounds the reach
constexpr double kOutlier = 0.75;     // pixels off the fitted line that mark a point as not on it
constexpr int kMinPoints = 4;         // per finder segment
constexpr double kMinSide = 20.0;     // pixels: a smaller code cannot have been read

// Bilinear sample of an 8-bit image at (x, y), pixel centres at whole numbers; false off the image.
bool sample(const cv::Mat &image, cv::Point2d p, double &value)
{
    const double fx = std::floor(p.x);
    const double fy = std::floor(p.y);
    if (!(fx >= 0 && fy >= 0 && fx + 1 < image.cols && fy + 1 < image.rows)) {
        return false;
    }
    const int x = static_cast<int>(fx);
    const int y = static_cast<int>(fy);
    const double ax = p.x - fx;
    const double ay = p.y - fy;
    const uchar *r0 = image.ptr<uchar>(y) + x;
    const uchar *r1 = image.ptr<uchar>(y + 1) + x;
    value = (1 - ay) * ((1 - ax) * r0[0] + ax * r0[1]) + ay * ((1 - ax) * r1[0] + ax * r1[1]);
    return true;
}

// Where, across the approximate edge through p, the image crosses half way from the quiet zone's
// level to the ink's, found from the quiet zone inwards (normal points out of the code). The quiet
// level is the brightest sample outside p: zbar's corner may lie 3 px inside the code, where the
// profile's outer end is still on the edge's ramp, or 3 px outside, where a narrow quiet zone may
// already end; either way taking the outer end would move the crossing. Half way, not the
// steepest point: after the 4 x 4 box a sharp edge rises evenly over four pixels, and a finder
// ring a module wide still crosses half way exactly at its edge.
bool edgePoint(const cv::Mat &image, cv::Point2d p, cv::Point2d normal, double reach, double ink, cv::Point2d &edge)
{
    const int half = static_cast<int>(std::ceil(reach / kProfileStep));
    double profile[2 * kMaxHalfProfile + 1];
    if (half > kMaxHalfProfile) {
        return false;
    }
    const int count = 2 * half + 1;
    for (int k = -half; k <= half; ++k) {
        if (!sample(image, p + normal * (k * kProfileStep), profile[k + half])) {
            return false;
        }
    }
    const int brightest = static_cast<int>(std::max_element(profile + half, profile + count) - profile);
    const double quiet = profile[brightest];
    if (quiet - ink < kMinContrast) {
        return false;
    }
    const double level = (quiet + ink) / 2.0;
    for (int i = brightest; i >= 1; --i) {
        if (profile[i - 1] < level) {
            const double t = (profile[i] - level) / (profile[i] - profile[i - 1]);
            edge = p + normal * ((i - t - half) * kProfileStep);
            return true;
        }
    }
    return false;
}

// The ink's level: among samples spread over the code, the darkest few, where modules are wide
// enough (finder centres, runs of dark modules) to keep their full darkness after smoothing.
bool inkLevel(const cv::Mat &image, cv::Point2d topLeft, cv::Point2d across, cv::Point2d down, double &ink)
{
    constexpr int kGrid = 48;
    std::vector<double> values;
    values.reserve(kGrid * kGrid);
    for (int r = 0; r < kGrid; ++r) {
        for (int c = 0; c < kGrid; ++c) {
            double v;
            if (sample(image, topLeft + across * ((c + 0.5) / kGrid) + down * ((r + 0.5) / kGrid), v)) {
                values.push_back(v);
            }
        }
    }
    if (values.size() < kGrid * kGrid / 2) {
        return false;
    }
    const auto at = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 32);
    std::nth_element(values.begin(), at, values.end());
    ink = *at;
    return true;
}

// Edge points along one stretch of an edge: from start, the stretch [from, to] pixels along dir.
void edgePoints(const cv::Mat &image, cv::Point2d start, cv::Point2d dir, double from, double to, cv::Point2d normal,
                double reach, double ink, std::vector<cv::Point2d> &points)
{
    for (double s = from; s <= to; s += kAlongStep) {
        cv::Point2d edge;
        if (edgePoint(image, start + dir * s, normal, reach, ink, edge)) {
            points.push_back(edge);
        }
    }
}

struct Line {
    cv::Point2d point; // on the line
    cv::Point2d dir;   // unit
};

double offsetFrom(const Line &line, cv::Point2d p)
{
    return line.dir.x * (p.y - line.point.y) - line.dir.y * (p.x - line.point.x);
}

// Total least squares line through points.
Line fitThrough(const std::vector<cv::Point2d> &points)
{
    cv::Point2d mean(0, 0);
    for (const auto &p : points) {
        mean += p;
    }
    mean /= static_cast<double>(points.size());
    double sxx = 0, sxy = 0, syy = 0;
    for (const auto &p : points) {
        const cv::Point2d d = p - mean;
        sxx += d.x * d.x;
        sxy += d.x * d.y;
        syy += d.y * d.y;
    }
    const double angle = 0.5 * std::atan2(2.0 * sxy, sxx - syy);
    return {mean, {std::cos(angle), std::sin(angle)}};
}

// The line along dir through the points, by their median offset.
Line fitAlong(const std::vector<cv::Point2d> &points, cv::Point2d dir)
{
    const Line through {{0, 0}, dir};
    std::vector<double> offsets;
    for (const auto &p : points) {
        offsets.push_back(offsetFrom(through, p));
    }
    std::nth_element(offsets.begin(), offsets.begin() + static_cast<std::ptrdiff_t>(offsets.size() / 2), offsets.end());
    const double offset = offsets[offsets.size() / 2];
    return {cv::Point2d(-dir.y, dir.x) * offset, dir};
}

// Fits, drops the points that lie off the line (a data module seen through a short finder, a
// speck), and fits again; false when too few points remain.
template <typename Fit> bool fitRobust(std::vector<cv::Point2d> points, Fit fit, Line &line)
{
    for (int round = 0; round < 3; ++round) {
        if (static_cast<int>(points.size()) < kMinPoints) {
            return false;
        }
        line = fit(points);
        const auto off = [&](const cv::Point2d &p) { return std::fabs(offsetFrom(line, p)) > kOutlier; };
        const auto kept = std::remove_if(points.begin(), points.end(), off);
        if (kept == points.end()) {
            return true;
        }
        points.erase(kept, points.end());
    }
    line = fit(points);
    return static_cast<int>(points.size()) >= kMinPoints;
}

bool intersect(const Line &a, const Line &b, cv::Point2d &at)
{
    const double cross = a.dir.x * b.dir.y - a.dir.y * b.dir.x;
    if (std::fabs(cross) < 0.5) { // edges of a square meet near a right angle
        return false;
    }
    const cv::Point2d d = b.point - a.point;
    const double t = (d.x * b.dir.y - d.y * b.dir.x) / cross;
    at = a.point + a.dir * t;
    return true;
}

cv::Point2d unit(cv::Point2d v) { return v / std::hypot(v.x, v.y); }

// Unit normal of an edge along dir through p, pointing away from centre.
cv::Point2d outward(cv::Point2d dir, cv::Point2d p, cv::Point2d centre)
{
    const cv::Point2d n(-dir.y, dir.x);
    return n.dot(p - centre) >= 0.0 ? n : -n;
}

} // namespace

extern "C" {

int refineCodeCorners(const cv::Mat &smoothed, const Coordinate reported[4], cv::Point2d refined[4])
{
    if (reported == nullptr || refined == nullptr) {
        return 0;
    }
    // zbar's order: TL, BL, BR, TR as the code reads.
    const cv::Point2d tl(reported[0].x, reported[0].y);
    const cv::Point2d bl(reported[1].x, reported[1].y);
    const cv::Point2d br(reported[2].x, reported[2].y);
    const cv::Point2d tr(reported[3].x, reported[3].y);
    for (int i = 0; i < 4; ++i) {
        refined[i] = {reported[i].x, reported[i].y};
    }
    if (smoothed.empty() || smoothed.type() != CV_8UC1) {
        return 0;
    }
    const cv::Point2d across = (tr - tl + br - bl) / 2.0; // the code's rightward side
    const cv::Point2d down = (bl - tl + br - tr) / 2.0;   // its downward side
    const double side = (std::hypot(across.x, across.y) + std::hypot(down.x, down.y)) / 2.0;
    if (!(side >= kMinSide)) {
        return 0;
    }
    const cv::Point2d right = unit(across);
    const cv::Point2d below = unit(down);
    const cv::Point2d centre = (tl + bl + br + tr) / 4.0;

    // Stretches along each edge that lie on a finder pattern's outer ring, a seventh of the side
    // in a version 1 code and still a ninth in a version 10 one; they begin clear of the rounded
    // corner and of zbar's error. The search across reaches past zbar's error (3 px) and the
    // edge's smoothed ramp (2 px of box, 2 of lens) to the quiet zone whichever side zbar erred.
    const double from = 4.0 + 0.02 * side;
    const double to = std::max(from + 3.0, 0.11 * side);
    const double reach = std::min(std::max(8.0, 0.04 * side), kMaxHalfProfile * kProfileStep);
    double ink;
    if (!inkLevel(smoothed, tl, across, down, ink)) {
        return 0;
    }

    std::vector<cv::Point2d> top, left, bottom, rightSide;
    const cv::Point2d upN = outward(right, tl, centre);
    const cv::Point2d leftN = outward(below, tl, centre);
    edgePoints(smoothed, tl, right, from, to, upN, reach, ink, top);
    edgePoints(smoothed, tr, -right, from, to, upN, reach, ink, top);
    edgePoints(smoothed, tl, below, from, to, leftN, reach, ink, left);
    edgePoints(smoothed, bl, -below, from, to, leftN, reach, ink, left);
    edgePoints(smoothed, bl, right, from, to, outward(right, bl, centre), reach, ink, bottom);
    edgePoints(smoothed, tr, below, from, to, outward(below, tr, centre), reach, ink, rightSide);

    // The upper and left edges have a finder at each end and give their own slope; the other two,
    // with a finder at one end only, run parallel to them (a board seen from above).
    Line topLine, leftLine, bottomLine, rightLine;
    if (!fitRobust(top, fitThrough, topLine) || !fitRobust(left, fitThrough, leftLine) ||
        !fitRobust(
            bottom, [&](const auto &p) { return fitAlong(p, topLine.dir); }, bottomLine) ||
        !fitRobust(
            rightSide, [&](const auto &p) { return fitAlong(p, leftLine.dir); }, rightLine)) {
        return 0;
    }
    cv::Point2d corners[4];
    if (!intersect(topLine, leftLine, corners[0]) || !intersect(bottomLine, leftLine, corners[1]) ||
        !intersect(bottomLine, rightLine, corners[2]) || !intersect(topLine, rightLine, corners[3])) {
        return 0;
    }
    // Corners that moved further than zbar errs mean an edge was taken for another.
    const double limit = 3.0 + 0.05 * side;
    for (int i = 0; i < 4; ++i) {
        if (!(cv::norm(corners[i] - refined[i]) <= limit)) {
            return 0;
        }
    }
    std::copy(corners, corners + 4, refined);
    return 1;
}

} // extern "C"
