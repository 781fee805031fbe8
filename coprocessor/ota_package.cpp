// The upgrade package's description parser.
#include "ota_package.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

// The section a recognised header opens; none marks a "[" that opens no known section.
enum class iniSection { none, version, dls, co };

// The section a "[" at `at` opens, matched in this order; `len` is its header's length.
iniSection sectionAt(std::string_view text, std::size_t at, std::size_t &len)
{
    static constexpr struct {
        std::string_view header;
        iniSection section;
    } headers[] = {{"[Version]", iniSection::version}, {"[Dls]", iniSection::dls}, {"[Co]", iniSection::co}};
    // The headers are tried in table order. Near the end of the text, compare takes only the bytes
    // left, so a header cut short there does not match.
    for (const auto &h : headers)
        if (text.compare(at, h.header.size(), h.header) == 0) {
            len = h.header.size();
            return h.section;
        }
    return iniSection::none;
}

// One number of a version, 0 to 255, at least one digit; advances `p`.
bool versionNumber(std::string_view v, std::size_t &p, uint8_t &out)
{
    unsigned n = 0;
    const std::size_t start = p;
    // At most three digits are read. A fourth digit then fails at the check below: "255" gives
    // 255, while "256" and "1234" are refused and "007" gives 7.
    while (p < v.size() && v[p] >= '0' && v[p] <= '9' && p - start < 3)
        n = n * 10 + static_cast<unsigned>(v[p++] - '0');
    if (p == start || n > 255 || (p < v.size() && v[p] >= '0' && v[p] <= '9'))
        return false;
    out = static_cast<uint8_t>(n);
    return true;
}

// "V<n>.<n>.<n>" and nothing else.
bool parseVersion(std::string_view v, uint8_t (&numbers)[OTA_VERSION_LEN])
{
    std::size_t p = 0;
    // An empty view, which the caller passes for an unsized value, is refused here.
    if (v.empty() || v[p++] != 'V')
        return false;
    for (std::size_t i = 0; i < OTA_VERSION_LEN; ++i) {
        // A "." must come before the second and third numbers, so "V1.2" fails.
        if (i > 0 && (p >= v.size() || v[p++] != '.'))
            return false;
        if (!versionNumber(v, p, numbers[i]))
            return false;
    }
    // Trailing characters such as "V1.2.7a" are refused.
    return p == v.size();
}

} // namespace

int parseOtaIniFile(const char *file_map, std::size_t file_size, update_ini *ini)
{
    if (!ini)
        return -1;
    std::memset(ini, 0, sizeof *ini);
    if (!file_map)
        return 0;
    const std::string_view text(file_map, file_size);
    std::size_t at = 0;
    while ((at = text.find('[', at)) != std::string_view::npos) {
        std::size_t headerLen = 0;
        const iniSection section = sectionAt(text, at, headerLen);
        if (section == iniSection::none) {
            // An unknown "[Foo]" is passed one character at a time until the next "[" is found.
            ++at;
            continue;
        }
        at += headerLen;
        // The section's first "=", before any next section.
        const std::size_t end = std::min(text.find('[', at), text.size());
        const std::size_t eq = text.find('=', at);
        if (eq == std::string_view::npos || eq >= end)
            continue;
        const std::size_t semi = text.find(';', eq + 1);
        // For "ver=V1.2.7;" the value is the 6 characters "V1.2.7". With no ";", or 0 or more than
        // 10 characters, the value is empty and scanning resumes just after the "=".
        const std::size_t valueLen = semi == std::string_view::npos ? 0 : semi - eq - 1;
        const bool sized = valueLen >= 1 && valueLen <= OTA_VALUE_MAX;
        const std::string_view value = sized ? text.substr(eq + 1, valueLen) : std::string_view {};
        at = sized ? semi + 1 : eq + 1;
        switch (section) {
        case iniSection::version:
            if (!parseVersion(value, ini->ver_D)) {
                // No version at all then, not an earlier section's: the package is not usable.
                std::memset(ini->ver_C, 0, sizeof ini->ver_C);
                std::memset(ini->ver_D, 0, sizeof ini->ver_D);
                return -1;
            }
            // The value has at most 10 characters and ver_C has 11 bytes, so the terminator always
            // fits. A later [Version] section overwrites an earlier one.
            std::memcpy(ini->ver_C, value.data(), value.size());
            ini->ver_C[value.size()] = 0;
            break;
        // Only "1" sets a flag, so a later "[Dls]" with "0" does not clear an earlier "1".
        case iniSection::dls: ini->dls_en = value == "1" ? 1 : ini->dls_en; break;
        case iniSection::co: ini->co_en = value == "1" ? 1 : ini->co_en; break;
        case iniSection::none: break;
        }
    }
    // The result is 0 even when no section was found, leaving everything cleared.
    return 0;
}
