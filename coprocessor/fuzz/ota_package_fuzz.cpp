// libFuzzer target: arbitrary bytes as an upgrade package's description. The parser must stay
// inside the bytes it is given (libFuzzer's buffer is exactly their size, so the sanitizers see
// any read past them) and yield only a terminated version of the expected form and 0/1 flags.
#include "ota_package.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    update_ini ini;
    std::memset(&ini, 0xA5, sizeof ini);
    const int ret = parseOtaIniFile(reinterpret_cast<const char *>(data), size, &ini);
    if (ret != 0 && ret != -1)
        std::abort();
    const std::size_t len = strnlen(ini.ver_C, sizeof ini.ver_C);
    if (len == sizeof ini.ver_C || (len > 0 && ini.ver_C[0] != 'V'))
        std::abort();
    if (ret != 0 && len != 0)
        std::abort(); // a version that did not parse is never kept
    if (ini.dls_en > 1 || ini.co_en > 1)
        std::abort();
    return 0;
}
