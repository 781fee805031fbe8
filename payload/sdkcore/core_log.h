// The core's own log lines, written to every registered console whose level admits them
// (0 error, 1 warning, 2 info, 3 debug).
#pragma once

void sdkCoreLog(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
