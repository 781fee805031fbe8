// Loading an INI file into one text buffer and looking keys up in it.
#include "ini_file.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool isNewline(char c) { return c == '\n' || c == '\r'; }

bool lineStartsAt(const char *buf, std::size_t i) { return i == 0 || isNewline(buf[i - 1]); }

// Finds the value of `key` in `section`; [*valueStart, *valueEnd) is its text.
bool findEntry(const char *buf, const char *section, const char *key, std::size_t *valueStart, std::size_t *valueEnd)
{
    const std::size_t sectionLen = std::strlen(section);
    const std::size_t keyLen = std::strlen(key);
    std::size_t i = 0;
    while (buf[i]) {
        if (buf[i] != '[' || !lineStartsAt(buf, i)) {
            ++i;
            continue;
        }
        const std::size_t nameStart = ++i;
        while (buf[i] && buf[i] != ']')
            ++i;
        const std::size_t nameLen = i - nameStart;
        // Compared over the bracketed name only: "[Calibration]" also serves "CalibrationCoefficient1".
        if (nameLen > sectionLen || std::memcmp(buf + nameStart, section, nameLen) != 0)
            continue;
        if (buf[i] == ']')
            ++i;
        while (buf[i] && std::isspace(static_cast<unsigned char>(buf[i])))
            ++i;
        while (buf[i] && !(buf[i] == '[' && lineStartsAt(buf, i))) {
            const std::size_t lineStart = i;
            while (buf[i] && !isNewline(buf[i]))
                ++i;
            const std::size_t lineLen = i - lineStart;
            if (buf[i])
                ++i;
            if (lineLen == 0 || buf[lineStart] == ';')
                continue;
            const char *eq = static_cast<const char *>(std::memchr(buf + lineStart, '=', lineLen));
            if (!eq)
                continue;
            // The line only has to begin with the key, so "VignettingCenter1_new=" answers
            // "VignettingCenter1" when it stands first; the factory file orders its keys for that.
            if (keyLen <= lineLen && std::memcmp(buf + lineStart, key, keyLen) == 0) {
                *valueStart = static_cast<std::size_t>(eq - buf) + 1;
                *valueEnd = lineStart + lineLen;
                return true;
            }
        }
        // No match in this section: a later section of a matching name is searched as well.
    }
    return false;
}

void copyText(char *dst, int size, const char *src, std::size_t len)
{
    std::memset(dst, 0, static_cast<std::size_t>(size));
    if (len > static_cast<std::size_t>(size - 1))
        len = static_cast<std::size_t>(size - 1);
    std::memcpy(dst, src, len);
}

} // namespace

int load_ini_file(const char *file, char *buf, int *file_size)
{
    if (!file || !buf || !file_size) {
        errno = EINVAL;
        return 0;
    }
    buf[0] = '\0';
    std::FILE *in = std::fopen(file, "rb");
    if (!in)
        return 0;
    std::size_t n = std::fread(buf, 1, INI_MAX_FILE_SIZE, in);
    bool failed = std::ferror(in);
    int err = errno;
    std::fclose(in);
    if (failed) {
        buf[0] = '\0';
        errno = err;
        return 0;
    }
    // A byte 0xFF ends the text as the end of the file does.
    const void *ff = std::memchr(buf, 0xFF, n);
    if (ff)
        n = static_cast<std::size_t>(static_cast<const char *>(ff) - buf);
    else if (n == static_cast<std::size_t>(INI_MAX_FILE_SIZE)) {
        buf[INI_MAX_FILE_SIZE - 1] = '\0';
        errno = EFBIG;
        return -1;
    }
    buf[n] = '\0';
    *file_size = static_cast<int>(n);
    return 1;
}

int read_profile_string(const char *section, const char *key, char *value, int size, const char *default_value,
                        const char *buf)
{
    if (!section || !*section || !key || !*key || !value || size < 1 || !buf)
        return 0;
    std::size_t start = 0;
    std::size_t end = 0;
    if (findEntry(buf, section, key, &start, &end)) {
        copyText(value, size, buf + start, end - start);
        return 1;
    }
    if (default_value)
        copyText(value, size, default_value, std::strlen(default_value));
    return 0;
}

int read_profile_int(const char *section, const char *key, int default_value, const char *buf)
{
    char value[32] = {};
    if (!read_profile_string(section, key, value, sizeof value, nullptr, buf))
        return default_value;
    long v = std::strtol(value, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

double read_profile_double(const char *section, const char *key, double default_value, const char *buf)
{
    char value[32] = {};
    if (!read_profile_string(section, key, value, sizeof value, nullptr, buf))
        return default_value;
    return std::strtod(value, nullptr);
}
