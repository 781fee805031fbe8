// Operator-named grey-board pictures: only names that stay on the card become paths.
#include "greyboard_ref.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(GrayPicturePath, OnlyNamesThatStayOnTheCardBecomePaths)
{
    const struct {
        const char *name;
        const char *path; // null: refused
    } cases[] = {
        {"IMG_SET_001/ZQ350_0001_450nm.tif", "/run/media/mmcblk0p1/IMG_SET_001/ZQ350_0001_450nm.tif"},
        {"/run/media/mmcblk0p1/IMG_SET_001/a.tif", "/run/media/mmcblk0p1/IMG_SET_001/a.tif"},
        {"a.tif", "/run/media/mmcblk0p1/a.tif"},
        {"../etc/shadow", nullptr},
        {"IMG_SET_001/../../x", nullptr},
        {"/run/media/mmcblk0p1/../x", nullptr},
        {"/etc/passwd", nullptr},
        {"IMG_SET_001//a.tif", nullptr},
        {"./a.tif", nullptr},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        char field[GRAY_PIC_NAME_LEN] = {};
        std::strncpy(field, c.name, sizeof field - 1);
        auto path = grayPicturePath({field, 0, 0});
        if (c.path) {
            ASSERT_TRUE(path) << c.name;
            EXPECT_EQ(*path, c.path);
        } else {
            EXPECT_FALSE(path) << c.name;
        }
    }
    // A name that fills its field without a terminator is not taken.
    char full[GRAY_PIC_NAME_LEN];
    std::memset(full, 'a', sizeof full);
    EXPECT_FALSE(grayPicturePath({full, 0, 0}));
}

} // namespace
