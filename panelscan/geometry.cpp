// Board geometry: the code's rotation and size, the upright mapping, and where the grey area lies.
#include "panelscan_steps.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Rotation part of a 2 x 3 or 3 x 3 double matrix; false when R is not one.
bool rotationPart(const cv::Mat &R, double r[4])
{
    if (R.type() != CV_64FC1 || R.rows < 2 || R.cols < 2) {
        return false;
    }
    r[0] = R.at<double>(0, 0);
    r[1] = R.at<double>(0, 1);
    r[2] = R.at<double>(1, 0);
    r[3] = R.at<double>(1, 1);
    return true;
}

// No rounding anywhere: the grey area lies 1.4 to 2.6 code sides from the code, so every pixel
// lost here comes back magnified.
cv::Point2d mapBetweenCentres(cv::Point2d p, const double r[4], cv::Size from, cv::Size to)
{
    const double dx = p.x - from.width / 2.0;
    const double dy = p.y - from.height / 2.0;
    return {r[0] * dx + r[1] * dy + to.width / 2.0, r[2] * dx + r[3] * dy + to.height / 2.0};
}

} // namespace

extern "C" {

void findTopTwoPoints(const Coordinate corners[4], cv::Point top[2])
{
    cv::Point p[4];
    for (int i = 0; i < 4; ++i) {
        p[i] = {static_cast<int>(corners[i].x), static_cast<int>(corners[i].y)};
    }
    std::stable_sort(p, p + 4, [](const cv::Point &a, const cv::Point &b) { return a.y < b.y; });
    top[0] = p[0];
    top[1] = p[1];
    if (top[0].x > top[1].x) {
        std::swap(top[0], top[1]);
    }
}

double calcrotate(const Coordinate corners[4])
{
    cv::Point top[2];
    findTopTwoPoints(corners, top);
    return std::atan2(static_cast<double>(top[1].y - top[0].y), static_cast<double>(top[1].x - top[0].x)) * 180.0 /
        3.141592653589793;
}

double distance(cv::Point2d a, cv::Point2d b) { return std::hypot(a.x - b.x, a.y - b.y); }

double calcmaxLength(const cv::Point2d *points, int count)
{
    double longest = 0.0;
    for (int i = 0; points != nullptr && i < count; ++i) {
        longest = std::max(longest, distance(points[i], points[(i + 1) % count]));
    }
    return longest;
}

double calcmeanLength(const cv::Point2d *points, int count)
{
    double sum = 0.0;
    for (int i = 0; points != nullptr && i < count; ++i) {
        sum += distance(points[i], points[(i + 1) % count]);
    }
    return count > 0 && points != nullptr ? sum / count : 0.0;
}

void calcCenter(cv::Point2d &out, const cv::Point2d corners[4])
{
    out = (corners[0] + corners[1] + corners[2] + corners[3]) / 4.0;
}

double calcCodeAngle(const cv::Point2d corners[4])
{
    // The code's rightward and downward axes, each the mean of two opposite edges; for a square
    // the downward one turned back a quarter lies along the rightward one, so both count.
    const cv::Point2d right = (corners[3] - corners[0] + corners[2] - corners[1]) / 2.0;
    const cv::Point2d down = (corners[1] - corners[0] + corners[2] - corners[3]) / 2.0;
    return std::atan2(right.y - down.x, right.x + down.y) * 180.0 / 3.141592653589793;
}

int directDirection(const cv::Point2d *points, int count)
{
    if (points == nullptr || count != 4) {
        return -1;
    }
    const cv::Point2d p0 = points[0];
    const cv::Point2d p2 = points[2];
    int direction = 0;
    if (p0.x < p2.x && p0.y < p2.y) {
        direction = 0;
    } else if (p0.x > p2.x && p0.y < p2.y) {
        direction = 90;
    } else if (p0.x > p2.x && p0.y > p2.y) {
        direction = 180;
    } else if (p0.x < p2.x && p0.y > p2.y) {
        direction = 270;
    }
    std::printf("panelscan: code direction %d\n", direction);
    return direction;
}

void applyRotationToPoint(cv::Point2d &out, cv::Point2d p, const cv::Mat &R, cv::Size from, cv::Size to)
{
    double r[4] = {};
    out = rotationPart(R, r) ? mapBetweenCentres(p, r, from, to) : cv::Point2d();
}

void applyRotationToPoints(cv::Point2d *out, const cv::Point2d *in, int count, const cv::Mat &R, cv::Size from,
                           cv::Size to)
{
    double r[4] = {};
    const bool ok = rotationPart(R, r);
    for (int i = 0; i < count; ++i) {
        out[i] = ok ? mapBetweenCentres(in[i], r, from, to) : cv::Point2d();
    }
}

void applyRotationToPointv(cv::Point2d points[4], const cv::Mat &R, cv::Size from, cv::Size to)
{
    applyRotationToPoints(points, points, 4, R, from, to);
}

void calculateSquareVertices(cv::Point2d out[4], cv::Point2d center, double half, const cv::Mat &Minv, cv::Size upright,
                             cv::Size frame)
{
    out[0] = {center.x - half, center.y - half};
    out[1] = {center.x + half, center.y - half};
    out[2] = {center.x + half, center.y + half};
    out[3] = {center.x - half, center.y + half};
    applyRotationToPointv(out, Minv, upright, frame);
}

int areVerticesWithinImage(const cv::Point2d vertices[4], int cols, int rows)
{
    for (int i = 0; i < 4; ++i) {
        if (!(vertices[i].x >= 0 && vertices[i].x < cols && vertices[i].y >= 0 && vertices[i].y < rows)) {
            return 0;
        }
    }
    return 1;
}

int checkGrayboardPosition(cv::Point2d center, const cv::Point2d vertices[4], int cols, int rows)
{
    // The centre test lets x == cols and y == rows through; the corner test then catches such a
    // board, since a square around that centre always reaches past the edge.
    if (!(center.x >= 0 && center.x <= cols && center.y >= 0 && center.y <= rows)) {
        return PANELSCAN_CENTER_OUTSIDE;
    }
    if (!areVerticesWithinImage(vertices, cols, rows)) {
        return PANELSCAN_CORNER_OUTSIDE;
    }
    return PANELSCAN_FOUND;
}

void search_grayboard(cv::Point2d &center, int gray_type, const cv::Point2d rotated[4], cv::Point2d codeCenter,
                      cv::Size frame, cv::Size upright, const cv::Mat &Minv, cv::Point2d vertices[4])
{
    // The mean of the four sides: the longest one is the one zbar's error lengthened most.
    const double side = calcmeanLength(rotated, 4);
    const int direction = directDirection(rotated, 4);
    const bool newBoard = gray_type == 1;
    const double half = side * (newBoard ? 1.5 : 2.5) / std::sqrt(2.0) / 2.0;
    const double shift = (newBoard ? 1.4 : 1.55) * side;

    // Unit step from the code towards the grey area for directions 0, 90, 180, 270: new boards
    // carry it below the code as the code reads, old ones to its left.
    struct Step {
        int dx;
        int dy;
    };
    static constexpr Step kNewBoard[4] = {{0, 1}, {-1, 0}, {0, -1}, {1, 0}};
    static constexpr Step kOldBoard[4] = {{-1, 0}, {0, -1}, {1, 0}, {0, 1}};
    cv::Point2d grey = codeCenter;
    if (direction >= 0) {
        const Step step = (newBoard ? kNewBoard : kOldBoard)[direction / 90];
        grey.x = codeCenter.x + step.dx * shift;
        grey.y = codeCenter.y + step.dy * shift;
    }
    applyRotationToPoint(center, grey, Minv, upright, frame);
    calculateSquareVertices(vertices, grey, half, Minv, upright, frame);
}

} // extern "C"
