// Logging to the terminal, the SD card's two rotating log files and the debug console.
#include "log.h"
#include "board_clock.h"

#include "rootpath.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A function-local static is ready before main, so a line logged before logLockInit is still safe.
std::mutex &logLock()
{
    static std::mutex lock;
    return lock;
}

int currentFileNumber = 1;

// A noisy source (a serial line's garbage, a peer that repeats itself) must not push the card's
// history out of both files: each kind of line may come in a short burst, then about once a
// second, and the lines held back are counted in the next one let through. Lines of one kind read
// the same but for their numbers (the values of a check, a count, an address).
constexpr double FLOOD_BURST = 20.0;
constexpr double FLOOD_PER_SECOND = 1.0;
constexpr std::size_t FLOOD_KINDS = 64;

struct FloodKind {
    std::string key;
    double tokens = FLOOD_BURST;
    std::chrono::steady_clock::time_point last {};
    unsigned held = 0;
};

std::mutex floodLock;
FloodKind floodKinds[FLOOD_KINDS];
std::size_t floodNext = 0;

// The line with every word that is a number (decimal or hexadecimal) made one mark, and every
// other digit too.
std::string kindOf(const char *text)
{
    std::string key;
    for (const char *p = text; *p;) {
        if (!std::isalnum(static_cast<unsigned char>(*p))) {
            key += *p++;
            continue;
        }
        const char *q = p;
        bool hex = true;
        while (std::isalnum(static_cast<unsigned char>(*q))) {
            hex = hex && std::isxdigit(static_cast<unsigned char>(*q));
            ++q;
        }
        if (hex) {
            key += '#';
        } else {
            for (; p < q; ++p)
                key += std::isdigit(static_cast<unsigned char>(*p)) ? '#' : *p;
        }
        p = q;
    }
    return key;
}

// Whether a card-bound line may go out now; `held` gets the count of lines of its kind held back
// since the last one that went.
bool floodAllows(const char *text, unsigned &held)
{
    std::string key = kindOf(text);
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> guard(floodLock);
    FloodKind *kind = nullptr;
    for (FloodKind &k : floodKinds)
        if (k.key == key) {
            kind = &k;
            break;
        }
    if (!kind) {
        kind = &floodKinds[floodNext];
        floodNext = (floodNext + 1) % FLOOD_KINDS;
        *kind = FloodKind {};
        kind->key = std::move(key);
        kind->last = now;
    }
    const double seconds = std::chrono::duration<double>(now - kind->last).count();
    kind->tokens = std::min(FLOOD_BURST, kind->tokens + seconds * FLOOD_PER_SECOND);
    kind->last = now;
    if (kind->tokens < 1.0) {
        ++kind->held;
        return false;
    }
    kind->tokens -= 1.0;
    held = kind->held;
    kind->held = 0;
    return true;
}

std::string logFileName(int number)
{
    char name[64];
    std::snprintf(name, sizeof name, "%slog%d.txt", LOG_DIR, number);
    return boardPath(name);
}

// A text cut at its buffer's end loses its line end, and the next entry would run on behind it:
// the last characters that fit become the line end again. `written` is what the formatter wanted.
void keepLineEnd(char *buf, std::size_t size, int written, const char ending[2])
{
    if (written < 0 || static_cast<std::size_t>(written) < size || size < 3)
        return;
    buf[size - 3] = ending[0];
    buf[size - 2] = ending[1];
}

void writeAll(int fd, const char *text, std::size_t len)
{
    while (len > 0) {
        ssize_t n = ::write(fd, text, len);
        if (n <= 0)
            return;
        text += n;
        len -= static_cast<std::size_t>(n);
    }
}

} // namespace

void logLockInit() { logLock(); }

int logCurrentFileNumber()
{
    std::lock_guard<std::mutex> guard(logLock());
    return currentFileNumber;
}

int printf2terminal(const char *text)
{
    if (!text)
        return -1;
    std::printf("%s", text);
    std::fflush(stdout);
    return 0;
}

void write2file(const char *text)
{
    if (!text)
        return;
    // The size check and the rotation run under the lock too, so that two threads cannot both
    // rotate on the same full file.
    std::lock_guard<std::mutex> guard(logLock());
    for (;;) {
        std::string name = logFileName(currentFileNumber);
        int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0)
            return; // no card: the line was printed on the terminal only
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_size > LOG_FILE_LIMIT) {
            ::close(fd);
            if (currentFileNumber == 2) {
                // The older first file is dropped; the full second file becomes the first.
                if (::rename(logFileName(2).c_str(), logFileName(1).c_str()) != 0)
                    return;
            }
            currentFileNumber = 2;
            std::printf("reset log %d\n", 2);
            continue;
        }
        writeAll(fd, text, std::strlen(text));
        ::close(fd);
        return;
    }
}

int lg_printf(unsigned level, const char *format, ...)
{
    if (!format)
        return -1;

    // Working copy with room for two more characters, so that every line ends in CR and LF.
    std::size_t flen = std::strlen(format);
    char *fmt = static_cast<char *>(std::malloc(flen + 3));
    if (!fmt)
        return -2;
    std::memcpy(fmt, format, flen + 1);
    char last = flen ? fmt[flen - 1] : '\0';
    char before = flen > 1 ? fmt[flen - 2] : '\0';
    if (last == '\n') {
        if (before != '\r')
            std::strcat(fmt, "\r");
    } else if (last == '\r') {
        if (before != '\n')
            std::strcat(fmt, "\n");
    } else {
        std::strcat(fmt, "\r\n");
    }
    const std::size_t normalised = std::strlen(fmt);
    const char ending[2] = {fmt[normalised - 2], fmt[normalised - 1]};

    char msg[LOG_MSG_BUF];
    va_list ap;
    va_start(ap, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int wanted = std::vsnprintf(msg, sizeof msg, fmt, ap); // cuts an over-long message at the buffer's end
#pragma GCC diagnostic pop
    va_end(ap);
    keepLineEnd(msg, sizeof msg, wanted, ending);
    std::free(fmt);

    std::time_t now = boardTime();
    struct tm tmv {};
    localtime_r(&now, &tmv);
    char line[LOG_LINE_BUF];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation" // an over-long line is cut on purpose
    wanted = std::snprintf(line, sizeof line, "[%04d/%02d/%02d %02d:%02d:%02d]: %s", tmv.tm_year + 1900, tmv.tm_mon + 1,
                           tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, msg);
#pragma GCC diagnostic pop
    keepLineEnd(line, sizeof line, wanted, ending);

    if (level <= LG_LOG_WARNIG) {
        unsigned held = 0;
        if (!floodAllows(msg, held))
            return 0;
        if (held > 0) {
            char note[LOG_LINE_BUF];
            std::snprintf(note, sizeof note,
                          "[%04d/%02d/%02d %02d:%02d:%02d]: (%u more like the next line held back)\r\n",
                          tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, held);
            printf2terminal(note);
            write2file(note);
        }
    }
    printf2terminal(line);
    if (level <= LG_LOG_WARNIG)
        write2file(line);
    return 0;
}

void consoleDebug(const char *format, ...)
{
    int fd = ::open(boardPath(CONSOLE_DEV).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    char buf[LOG_CONSOLE_BUF];
    std::memset(buf, 0, sizeof buf);
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (fd > 0) {
        writeAll(fd, buf, std::strlen(buf));
        ::close(fd);
    } else if (fd == 0) {
        ::close(fd);
    }
}
