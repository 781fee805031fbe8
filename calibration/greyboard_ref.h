// The grey-board reference the reflectance pipeline computes with: the board's reflectance in each
// of the six band slots (from the board's code or from the operator), and the record of grey-board
// pictures the operator chose by hand. The pipeline, and the measurement of the board, live
// elsewhere; this module only keeps the values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

constexpr int GREY_REF_BANDS = 6;
constexpr float GREY_REF_DEFAULT = 0.6f; // reflectance of every slot until a board or the operator sets it

// Keeps the six reflectances (band slots 1 to 6, fractions). -1 for null, else 0.
int setGreyboardRef(const float *values);
// The six reflectances in force into `values`.
void getGreyboardRef(float *values);

constexpr std::size_t GRAY_PIC_NAME_LEN = 40;
constexpr int GRAY_PIC_COUNT = 6;

// Manually chosen grey-board pictures, one per band: the picture's path (NUL-terminated within its
// 40 bytes) and the board's position in it, pixels. Wire and shared layout, little-endian.
struct GRAYPICTURESINFO {
    char pic1_Name[GRAY_PIC_NAME_LEN];
    uint16_t pic1_X;
    uint16_t pic1_Y;
    char pic2_Name[GRAY_PIC_NAME_LEN];
    uint16_t pic2_X;
    uint16_t pic2_Y;
    char pic3_Name[GRAY_PIC_NAME_LEN];
    uint16_t pic3_X;
    uint16_t pic3_Y;
    char pic4_Name[GRAY_PIC_NAME_LEN];
    uint16_t pic4_X;
    uint16_t pic4_Y;
    char pic5_Name[GRAY_PIC_NAME_LEN];
    uint16_t pic5_X;
    uint16_t pic5_Y;
    char pic6_Name[GRAY_PIC_NAME_LEN];
    uint16_t pic6_X;
    uint16_t pic6_Y;
};
static_assert(sizeof(GRAYPICTURESINFO) == 264);
static_assert(offsetof(GRAYPICTURESINFO, pic1_X) == 40);
static_assert(offsetof(GRAYPICTURESINFO, pic1_Y) == 42);
static_assert(offsetof(GRAYPICTURESINFO, pic2_Name) == 44);
static_assert(offsetof(GRAYPICTURESINFO, pic3_Name) == 88);
static_assert(offsetof(GRAYPICTURESINFO, pic4_Name) == 132);
static_assert(offsetof(GRAYPICTURESINFO, pic5_Name) == 176);
static_assert(offsetof(GRAYPICTURESINFO, pic6_Name) == 220);
static_assert(offsetof(GRAYPICTURESINFO, pic6_X) == 260);
static_assert(offsetof(GRAYPICTURESINFO, pic6_Y) == 262);

// One picture of the record, 0 to 5, for code that walks all six.
struct grayPictureRef {
    const char *name; // GRAY_PIC_NAME_LEN bytes, not necessarily terminated
    uint16_t x;
    uint16_t y;
};
grayPictureRef grayPicture(const GRAYPICTURESINFO &info, int index);

// The board path of an operator-named picture: a name relative to the card ("IMG_SET_001/...") or
// one already under the card's mount folder, made only of plain components (no "..", "." or empty
// ones). Nothing for a name that would reach outside the card or is not terminated in its field.
std::optional<std::string> grayPicturePath(const grayPictureRef &pic);
