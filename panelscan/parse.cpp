// Code text parsing: serial and reflectance values of a grey-board QR code, and serial look-up.
#include "panelscan_steps.h"

#include <charconv>
#include <cstdio>
#include <cstring>

namespace {

// A whole token that is a decimal int: an optional '-' and digits, nothing else.
bool parseDecimal(const char *begin, const char *end, int &value)
{
    if (begin == end) {
        return false;
    }
    const auto [ptr, ec] = std::from_chars(begin, end, value, 10);
    return ec == std::errc() && ptr == end;
}

void clearParsedFields(DataContainer *container)
{
    std::memset(container->sn, 0, sizeof container->sn);
    container->sn_length = 0;
    std::memset(container->values, 0, sizeof container->values);
    container->values_count = 0;
}

} // namespace

extern "C" {

int parseData(DataContainer *container, const char *text)
{
    if (container == nullptr) {
        return -1;
    }
    clearParsedFields(container);
    if (text == nullptr) {
        return -1;
    }

    const char *comma = std::strchr(text, ',');
    const std::size_t serialLength = comma != nullptr ? static_cast<std::size_t>(comma - text) : std::strlen(text);
    std::printf("panelscan: serial length %zu!!!!!!!!\n", serialLength);
    if (serialLength == 0 || serialLength >= sizeof container->sn) {
        return -1;
    }

    // Values are collected aside so that a bad token leaves no half-filled list behind.
    int values[PANELSCAN_MAX_VALUES];
    int count = 0;
    for (const char *separator = comma; separator != nullptr && count < PANELSCAN_MAX_VALUES;) {
        const char *token = separator + 1;
        separator = std::strchr(token, ',');
        const char *tokenEnd = separator != nullptr ? separator : token + std::strlen(token);
        if (!parseDecimal(token, tokenEnd, values[count])) {
            return -1;
        }
        ++count;
    }

    std::memcpy(container->sn, text, serialLength);
    container->sn_length = static_cast<int>(serialLength);
    std::memcpy(container->values, values, sizeof(int) * static_cast<std::size_t>(count));
    container->values_count = count;
    return 0;
}

int identifierExists(const DataContainer *containers, const char *serial)
{
    // An empty serial would match every unused record; one too long for sn matches none.
    if (containers == nullptr || serial == nullptr || serial[0] == '\0' ||
        strnlen(serial, PANELSCAN_SN_SIZE) >= PANELSCAN_SN_SIZE) {
        return 0;
    }
    for (int i = 0; i < PANELSCAN_CONTAINERS; ++i) {
        // Bounded: a record's sn need not be terminated.
        if (std::strncmp(containers[i].sn, serial, PANELSCAN_SN_SIZE) == 0) {
            return 1;
        }
    }
    return 0;
}

} // extern "C"
