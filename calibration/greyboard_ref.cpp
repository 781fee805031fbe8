// The grey-board reflectances and the picture record's walk.
#include "greyboard_ref.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

// The six values change together, so a reader never sees half of an update.
std::mutex refLock;
// Every slot starts at GREY_REF_DEFAULT until setGreyboardRef replaces all six.
float greyBoradRefValue[GREY_REF_BANDS] = {GREY_REF_DEFAULT, GREY_REF_DEFAULT, GREY_REF_DEFAULT,
                                           GREY_REF_DEFAULT, GREY_REF_DEFAULT, GREY_REF_DEFAULT};

} // namespace

int setGreyboardRef(const float *values)
{
    if (!values)
        return -1;
    std::lock_guard<std::mutex> guard(refLock);
    // Exactly GREY_REF_BANDS values are read, so the caller's array must hold six.
    std::copy(values, values + GREY_REF_BANDS, greyBoradRefValue);
    return 0;
}

void getGreyboardRef(float *values)
{
    if (!values)
        return;
    std::lock_guard<std::mutex> guard(refLock);
    std::copy(greyBoradRefValue, greyBoradRefValue + GREY_REF_BANDS, values);
}

grayPictureRef grayPicture(const GRAYPICTURESINFO &info, int index)
{
    switch (index) {
    case 0: return {info.pic1_Name, info.pic1_X, info.pic1_Y};
    case 1: return {info.pic2_Name, info.pic2_X, info.pic2_Y};
    case 2: return {info.pic3_Name, info.pic3_X, info.pic3_Y};
    case 3: return {info.pic4_Name, info.pic4_X, info.pic4_Y};
    case 4: return {info.pic5_Name, info.pic5_X, info.pic5_Y};
    case 5: return {info.pic6_Name, info.pic6_X, info.pic6_Y};
    // An index outside 0 to 5 gives a null name, which grayPicturePath rejects.
    default: return {nullptr, 0, 0};
    }
}

std::optional<std::string> grayPicturePath(const grayPictureRef &pic)
{
    static constexpr const char *CARD = "/run/media/mmcblk0p1/";
    if (!pic.name)
        return std::nullopt;
    // A length of 40 means there is no terminator inside the field, so the name is refused instead
    // of being read past its field.
    const std::size_t len = strnlen(pic.name, GRAY_PIC_NAME_LEN);
    if (len == 0 || len == GRAY_PIC_NAME_LEN)
        return std::nullopt;
    std::string rel(pic.name, len);
    // Strips the mount prefix so that both name forms are checked the same way.
    if (rel.rfind(CARD, 0) == 0)
        rel.erase(0, std::strlen(CARD));
    if (rel.empty() || rel.front() == '/')
        return std::nullopt;
    // Each component between slashes is checked. For example, "IMG_SET_001//a.tif", "a/../b" and a
    // trailing "a/" all contain an empty, "." or ".." part and give nothing.
    for (std::size_t start = 0;;) {
        const std::size_t slash = rel.find('/', start);
        const std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..")
            return std::nullopt;
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return CARD + rel;
}
