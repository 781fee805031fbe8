// The upgrade package's description, "FileInfo.ini": its parser and what it yields (version text
// and numbers, which units to upgrade). The text comes from outside the camera, so the parser
// reads nothing beyond the bytes it is given and takes only values of the expected form. It needs
// nothing but the standard library, so that it can be fuzzed alone.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t OTA_VALUE_MAX = 10; // characters of one value
constexpr std::size_t OTA_VERSION_LEN = 3;

// The package description.
struct update_ini {
    char ver_C[OTA_VALUE_MAX + 1];  // version text, e.g. "V1.2.7", NUL-terminated
    uint8_t ver_D[OTA_VERSION_LEN]; // its three numbers
    uint8_t dls_en;                 // 1: upgrade the light sensor
    uint8_t co_en;                  // 1: upgrade the camera co-processor
};

// Fills `ini` (cleared first) from the description's bytes. Sections "[Version]", "[Dls]", "[Co]";
// in each, the first "=" before the next section starts a value that ends at the next ";" (1 to
// 10 characters). [Version] takes "V<n>.<n>.<n>" with each number 0 to 255; [Dls] and [Co] are
// enabled by exactly "1". Returns 0, or -1 when a version value does not parse: parsing stops
// there and no version is kept (flags read before it stay).
int parseOtaIniFile(const char *file_map, std::size_t file_size, update_ini *ini);
