// The steps of grey-board identification, exported with C linkage beside indentify_process so
// that tools and tests can run them one by one. C++ only: they take OpenCV types. Points are
// frame pixels; "upright" is the frame turned so that the code's upper edge is horizontal.
#pragma once

#include "panelscan.h"

#include <opencv2/core.hpp>

extern "C" {

// Converts rows x cols 16-bit pixels to an 8-bit image in out (scale 255 / 65520, saturating).
// Returns 0, or -1 for a null frame ("raw data error!") or a size that is not positive.
PANELSCAN_API int raw2Mat(const unsigned short *raw, int rows, int cols, cv::Mat &out);

// Smooths image in place (4 x 4 box) and reads it with readQrCode.
PANELSCAN_API int scannerImage(cv::Mat &image, DataContainer *container, int unused);
// Reads a continuous 8-bit image as it is with zbar, QR codes only (a board carries nothing else).
// Each code with exactly 4 location points is parsed into container (a later one replaces an
// earlier one, err_code is kept). Returns 1 when at least one code was read and all had 4 points,
// else 0.
PANELSCAN_API int readQrCode(const cv::Mat &image, DataContainer *container);

// Splits a code text at commas into sn, sn_length, values and values_count (no other field is
// touched). Returns 0, or -1 when the text is rejected, leaving sn empty and no values:
//  - an empty serial or one longer than PANELSCAN_SN_SIZE - 1 characters;
//  - a value token that is empty or not a decimal integer (an optional '-' and digits) that fits
//    an int; spaces count as not decimal.
// Only the first PANELSCAN_MAX_VALUES values are read; tokens after them are ignored unexamined.
PANELSCAN_API int parseData(DataContainer *container, const char *text);

// Sum of all pixel values of the first channel.
PANELSCAN_API double calcBrightness(const cv::Mat &image);
// out = image with pixels below 40 lifted by 60 % of their distance to 40 and pixels above 200
// lowered by 60 % of their distance to 200 (8-bit images).
PANELSCAN_API void adjustBrightness(cv::Mat &out, const cv::Mat &image);
// out = 3 x image - 2 x (Gaussian blur of image, sigma 3).
PANELSCAN_API void sharpenImage(cv::Mat &out, const cv::Mat &image);
// Rotates image by angle degrees (counter-clockwise as displayed) about its centre into out, which
// is made as large as the rotated bounding box so that nothing is cut; the border is black.
PANELSCAN_API void rotateImage(cv::Mat &out, const cv::Mat &image, double angle);

// The two corners with the smallest y (truncated to integers), the one with the smaller x first.
PANELSCAN_API void findTopTwoPoints(const Coordinate corners[4], cv::Point top[2]);
// Slope of the line through the two top corners, degrees; positive when it falls to the right.
PANELSCAN_API double calcrotate(const Coordinate corners[4]);
// Longest distance between consecutive points of a closed polygon; 0 for no points.
PANELSCAN_API double calcmaxLength(const cv::Point2d *points, int count);
// Mean distance between consecutive points of a closed polygon (for a code: its mean side); 0 for
// no points.
PANELSCAN_API double calcmeanLength(const cv::Point2d *points, int count);
PANELSCAN_API double distance(cv::Point2d a, cv::Point2d b);
// Mean of four corners, unrounded.
PANELSCAN_API void calcCenter(cv::Point2d &out, const cv::Point2d corners[4]);
// Direction of a code's upper edge, degrees, positive when it falls to the right, from all four
// corners in zbar's order (TL, BL, BR, TR as the code reads): (-180, 180], not folded.
PANELSCAN_API double calcCodeAngle(const cv::Point2d corners[4]);
// Which way an upright code faces, from its first and third corner in zbar's order: 0, 90, 180
// or 270 (0 also when they share an x or a y); -1 unless count is 4.
PANELSCAN_API int directDirection(const cv::Point2d *points, int count);

// Point mapping by the 2 x 2 part of R (a 2 x 3 or 3 x 3 CV_64F matrix): the point is taken
// relative to the centre of a picture of size from and placed relative to the centre of one of
// size to, unrounded. The forms differ only in how many points they take. A malformed R gives
// (0, 0).
PANELSCAN_API void applyRotationToPoint(cv::Point2d &out, cv::Point2d p, const cv::Mat &R, cv::Size from, cv::Size to);
PANELSCAN_API void applyRotationToPoints(cv::Point2d *out, const cv::Point2d *in, int count, const cv::Mat &R,
                                         cv::Size from, cv::Size to);
PANELSCAN_API void applyRotationToPointv(cv::Point2d points[4], const cv::Mat &R, cv::Size from, cv::Size to);

// The upright square of half side half around center (TL, TR, BR, BL), mapped by Minv from the
// upright picture size to the frame size.
PANELSCAN_API void calculateSquareVertices(cv::Point2d out[4], cv::Point2d center, double half, const cv::Mat &Minv,
                                           cv::Size upright, cv::Size frame);
// 1 when every vertex has 0 <= x < cols and 0 <= y < rows, else 0.
PANELSCAN_API int areVerticesWithinImage(const cv::Point2d vertices[4], int cols, int rows);
// PANELSCAN_CENTER_OUTSIDE when the centre lies beyond 0..cols or 0..rows (the far edges
// included), else PANELSCAN_CORNER_OUTSIDE when a vertex is outside, else PANELSCAN_FOUND.
PANELSCAN_API int checkGrayboardPosition(cv::Point2d center, const cv::Point2d vertices[4], int cols, int rows);

// From the upright code corners (zbar's order) and their centre, the grey area's centre and
// corners in frame coordinates. gray_type 1 lays out a new board (grey area 1.4 mean code sides
// from the code, side 1.5 / sqrt(2)), 0 an old one (1.55 sides, side 2.5 / sqrt(2)).
PANELSCAN_API void search_grayboard(cv::Point2d &center, int gray_type, const cv::Point2d rotated[4],
                                    cv::Point2d codeCenter, cv::Size frame, cv::Size upright, const cv::Mat &Minv,
                                    cv::Point2d vertices[4]);

// The code's corners to a fraction of a pixel, from zbar's reported ones (TL, BL, BR, TR as the
// code reads) and the smoothed 8-bit image zbar read: the upper and left outer edges are fitted
// along the finder patterns at both their ends, the lower and right ones along the finder at one
// end and parallel to the opposite edge; the corners are where they meet. Points are in frame
// pixels, pixel (c, r) covering [c, c+1) x [r, r+1) of the unsmoothed frame (the 4 x 4 box moves
// the picture half a pixel the other way). Returns 1 with refined filled, or 0 with zbar's
// corners copied into it when an edge cannot be found or a corner would move further than zbar
// errs.
PANELSCAN_API int refineCodeCorners(const cv::Mat &smoothed, const Coordinate reported[4], cv::Point2d refined[4]);

// The geometry half of indentify_process, for a code already read into container
// (qrcode_corners, rotate, gray_type): fills qrcode_center, grayboard_center and vertices for a
// frame of rows x cols and returns PANELSCAN_FOUND, PANELSCAN_CENTER_OUTSIDE or
// PANELSCAN_CORNER_OUTSIDE; -1 for a null record or a size that is not positive. The frame is
// levelled by calcCodeAngle of the corners, turned by the quarter turns that bring it nearest
// rotate (rotate names the upper edge, the corners give its slope); rotate itself is kept.
PANELSCAN_API int locateGrayboard(DataContainer *container, int rows, int cols);

} // extern "C"
