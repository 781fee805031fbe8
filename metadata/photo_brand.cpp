// Photo writer, the brands: the maker's name in the Make tag and the XMP prefix and namespaces of
// the maker's and the light sensor's descriptions, selected by the vendor code.
#include "photo_internal.h"

#include "log.h"

#include <mutex>

namespace {

constexpr uint8_t BRAND_COUNT = 2;

// Indexed by the effective vendor code (0 or 1).
const photo::Brand brands[BRAND_COUNT] = {
    {"Corvane", "Corvane", "http://ns.corvane.com/zq350/camera/1.0/", "http://ns.corvane.com/zq350/dls/1.0/"},
    {"Talvik", "Talvik", "http://ns.talvik.com/zq350/camera/1.0/", "http://ns.talvik.com/zq350/dls/1.0/"},
};

std::once_flag vendorWarned;

} // namespace

namespace photo {

const char *const MODEL = "ZQ350";

const Brand &brandOf(uint8_t vendorInfo)
{
    if (vendorInfo < BRAND_COUNT)
        return brands[vendorInfo];
    // Only two brands exist; an unknown code still gets complete metadata, under the first brand.
    std::call_once(vendorWarned, [vendorInfo] {
        lg_printf(LG_LOG_WARNIG, "photo metadata: unknown vendorInfo %u, using brand 0\n", vendorInfo);
    });
    return brands[0];
}

} // namespace photo

const char *xmpMakerPrefix(uint8_t vendorInfo) { return photo::brandOf(vendorInfo).prefix; }

const char *xmpMakerNamespace(uint8_t vendorInfo) { return photo::brandOf(vendorInfo).makerNs; }

const char *xmpDlsNamespace(uint8_t vendorInfo) { return photo::brandOf(vendorInfo).dlsNs; }
