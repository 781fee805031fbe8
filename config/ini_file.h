// The small INI reader of the calibration file. A file is loaded whole into one text buffer and
// looked up there: a section matches when the requested name begins with the bracketed name, an
// entry when its line begins with the requested key, and the first match in file order wins.
// Nothing is trimmed; "\n" and "\r" both end a line; a byte 0xFF ends the text.
#pragma once

#include <cstddef>

// The text buffer: a file must stay below this size, as the text is NUL-terminated inside it.
constexpr int INI_MAX_FILE_SIZE = 9216;

// Reads `file` into `buf` (INI_MAX_FILE_SIZE bytes). 1 with `*file_size` set on success, 0 when the
// file cannot be opened or read (errno tells why), -1 when it reaches INI_MAX_FILE_SIZE bytes.
int load_ini_file(const char *file, char *buf, int *file_size);

// The value of `key` in `section` of the loaded text `buf`: when found, `value` is cleared to
// `size` bytes and receives at most `size` - 1 bytes of it; when not found, `default_value` (when
// given) is copied the same way and `value` is otherwise left alone. 1 when found, else 0.
int read_profile_string(const char *section, const char *key, char *value, int size, const char *default_value,
                        const char *buf);
// The value parsed as a decimal integer (leading blanks skipped), `default_value` when not found.
int read_profile_int(const char *section, const char *key, int default_value, const char *buf);
// The value parsed as a floating-point number, `default_value` when not found.
double read_profile_double(const char *section, const char *key, double default_value, const char *buf);
