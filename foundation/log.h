// Logging: lg_printf stamps every line and prints it on the terminal; levels 0 and 1 also go to
// two rotating files ("log1.txt", "log2.txt") on the SD card. consoleDebug writes protocol
// diagnostics to the debug serial console. Nothing here keeps a file open between lines.
#pragma once

#include <cstddef>

enum LOG_LEVEL {
    LG_LOG_ERROR = 0,
    LG_LOG_WARNIG = 1,
    LG_LOG_DEBUG = 2,
    LG_LOG_NOTICE = 3,
    LG_LOG_INFO = 4,
};

constexpr std::size_t LOG_MSG_BUF = 236;     // formatted message, NUL included
constexpr std::size_t LOG_LINE_BUF = 256;    // stamped line, NUL included
constexpr std::size_t LOG_CONSOLE_BUF = 200; // consoleDebug buffer
constexpr long LOG_FILE_LIMIT = 0x300000;    // a log file larger than 3 MiB is full
constexpr const char *LOG_DIR = "/run/media/mmcblk0p1/";
constexpr const char *CONSOLE_DEV = "/dev/ttyS2";

void logLockInit();
int lg_printf(unsigned level, const char *format, ...) __attribute__((format(printf, 2, 3)));
int printf2terminal(const char *text);
void write2file(const char *text);
void consoleDebug(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The current log file number (1 or 2); not persisted across restarts.
int logCurrentFileNumber();
