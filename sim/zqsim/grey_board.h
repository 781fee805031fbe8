// The grey reference board as the virtual scene carries it: a uniform grey board with its QR code
// (made with libqrencode) in the layout libpanelscan reads - the grey area's centre 1.4 code sides
// below the code's centre - and a code text giving the board's serial and its reflectance per
// band position. Owns the board's drawing and its truth; not where or when it lies (virtual_board).
#pragma once

#include "scene.h"

#include <array>
#include <string>
#include <vector>

// Positions in a board's value list, by wavelength / 10 (integer division): the camera's
// CAMERA_SPECTRUM_MAP. Wavelengths outside 0..999 nm and unlisted ones give position 0.
int boardSpectrumPosition(int nm);
constexpr int BOARD_POSITIONS = 18; // positions 0..17

struct GreyBoardSpec {
    std::string serial = "CA260000017";       // "CA" and digits: what the camera accepts as a board
    int codeCenterX = 330, codeCenterY = 190; // pixels of the view (pixel (c, r) covers [c, c+1))
    int module = 8;                           // pixels per code module
    // Reflectance printed per position, in whole percent (the camera reads value / 100).
    std::array<int, BOARD_POSITIONS> percent {30, 29, 31, 30, 28, 32, 30, 29, 31, 30, 28, 32, 30, 29, 31, 30, 28, 32};
    double inkReflectance = 0.04; // the code's dark modules
};

// What the board is, for checks from outside.
struct GreyBoardTruth {
    std::string serial;
    std::string text; // the code's text
    double codeCenterX = 0, codeCenterY = 0;
    double codeSide = 0;                                // pixels
    double centerX = 0, centerY = 0;                    // the grey area's centre, where the camera measures
    double greySide = 0;                                // side of the grey square the reader lays out, pixels
    int patchX = 0, patchY = 0, patchW = 0, patchH = 0; // the whole board on the view
    std::array<int, BOARD_POSITIONS> percent {};
    // The board's reflectance at `nm` as its code states it (value / 100).
    double reflectanceAt(double nm) const;
};

// Draws the board: `patch` gets the board's rectangle, its grey surface and the code's dark
// modules, named "greyboard"; `truth` what was drawn. False (with a reason in `error`) when the
// text cannot be encoded or the board does not fit in the view.
bool makeGreyBoard(const GreyBoardSpec &spec, ScenePatch &patch, GreyBoardTruth &truth, std::string &error);

// Writes the truth as "key value" lines, one "band NM REFLECTANCE" line per band given. Written
// to a temporary and renamed, so that a reader never sees half a file. False when it cannot.
bool writeGreyBoardTruth(const std::string &path, const GreyBoardTruth &truth, const std::vector<int> &bandsNm);
