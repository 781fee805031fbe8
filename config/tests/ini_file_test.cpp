// The INI reader: the file-size limit, the 0xFF end mark and the matching rules of look-ups.
#include "ini_file.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Binary mode writes the bytes as given, 0xFF included.
void writeFile(const std::string &path, const std::string &bytes) { std::ofstream(path, std::ios::binary) << bytes; }

TEST(IniLoad, SizeLimitAndEndMark)
{
    TestRoot root;
    // An end mark at byte 8, followed by 20000 more bytes, far over the limit.
    std::string withFF = std::string("[S]\nk=1\n") + '\xFF' + std::string(20000, 'x');
    // A 9215-byte file loads, and files of 9216 bytes or more are refused with -1. Only the bytes
    // before a 0xFF count: a long file with the mark at byte 8 loads 8 bytes, and a mark at byte
    // 9216 leaves 9215. An empty file loads with length 0. A result of 1 means the file was
    // loaded.
    struct Case {
        const char *what;
        std::string bytes;
        int result;
        int len;
    } cases[] = {
        {"9215 bytes", std::string(9215, 'a'), 1, 9215},
        {"9216 bytes", std::string(9216, 'a'), -1, 0},
        {"20000 bytes", std::string(20000, 'a'), -1, 0},
        {"0xFF ends the text of a long file", withFF, 1, 8},
        {"0xFF as byte 9216", std::string(9215, 'a') + '\xFF', 1, 9215},
        {"empty", "", 1, 0},
    };
    for (const Case &c : cases) {
        writeFile(root / "f.ini", c.bytes);
        // Filled with 'z' so the strlen check proves the loader wrote a NUL right after the text.
        std::vector<char> buf(INI_MAX_FILE_SIZE, 'z');
        // A value the loader never returns, so a len it left untouched shows up.
        int len = -7;
        EXPECT_EQ(load_ini_file((root / "f.ini").c_str(), buf.data(), &len), c.result) << c.what;
        if (c.result == 1) {
            EXPECT_EQ(len, c.len) << c.what;
            EXPECT_EQ(std::strlen(buf.data()), static_cast<std::size_t>(c.len)) << c.what;
        }
    }
    std::vector<char> buf(INI_MAX_FILE_SIZE);
    int len = 0;
    // A missing file gives 0, not -1.
    EXPECT_EQ(load_ini_file((root / "absent.ini").c_str(), buf.data(), &len), 0);
}

// Looks keys up in `text` as the calibration reader does.
struct LookUp {
    const char *what;
    const char *section;
    const char *key;
    // What read_profile_string returns: 1 when the key is found, 0 when it is not.
    int found;
    const char *value;
};

// value is filled with '#' and closed at its last byte, so a call that writes nothing leaves 29
// '#'. The 30 bytes also let the Long case show a value cut to 29 characters.
void check(const char *text, std::initializer_list<LookUp> cases)
{
    for (const LookUp &c : cases) {
        char value[30];
        std::memset(value, '#', sizeof value);
        value[29] = '\0';
        EXPECT_EQ(read_profile_string(c.section, c.key, value, sizeof value, "dflt", text), c.found) << c.what;
        EXPECT_STREQ(value, c.value) << c.what;
    }
}

TEST(IniLookUp, MatchingRules)
{
    const char *text = "top=outside any section\n"
                       "[Band]\n"
                       "VignettingCenter1_new=new\n"
                       "VignettingCenter1=old\n"
                       ";Comment=ignored\n"
                       "Comment=taken\n"
                       "DarkRowValue1 = 7\n"
                       "NoEqualsHere\n"
                       "Long=abcdefghijklmnopqrstuvwxyz0123456789\n"
                       "Tail=x [not a section]\n"
                       "[Other]\n"
                       "OnlyOther=o\n"
                       "[BandTwo]\n"
                       "Second=from a later section\n"
                       "[Cal]\n"
                       "Prefix=bracketed name is a prefix\n";
    // A key matches a line that begins with it, so VignettingCenter1 takes the earlier
    // VignettingCenter1_new line. A section matches when the requested name begins with the
    // bracketed name, so [Band] serves BandTwo and [Cal] serves Calibration, while Ban finds
    // nothing.
    check(text,
          {
              {"the first match wins, even a longer key", "Band", "VignettingCenter1", 1, "new"},
              {"a comment line is skipped", "Band", "Comment", 1, "taken"},
              {"blanks stay in key and value", "Band", "DarkRowValue1", 1, " 7"},
              {"value cut to size - 1", "Band", "Long", 1, "abcdefghijklmnopqrstuvwxyz012"},
              {"a bracket inside a line is text", "Band", "Tail", 1, "x [not a section]"},
              {"a line without = is no entry", "Band", "NoEqualsHere", 0, "dflt"},
              {"a section ends at the next one", "Band", "OnlyOther", 0, "dflt"},
              {"entries before any section are not found", "Band", "top", 0, "dflt"},
              {"a later section that matches is searched too", "BandTwo", "Second", 1, "from a later section"},
              {"\"[Band]\" also matches the requested \"BandTwo\"", "BandTwo", "Comment", 1, "taken"},
              {"the requested name must begin with the bracketed one", "Ban", "Comment", 0, "dflt"},
              {"prefix match of the section name", "Calibration", "Prefix", 1, "bracketed name is a prefix"},
          });
}

TEST(IniLookUp, LineEndsAndNumbers)
{
    // CR LF, a lone CR, and a CR closing the last line all end a line.
    const char *crlf = "[S]\r\nA=1.5\r\nB= -42\r\n[T]\rC=3\rD=x\r";
    check(crlf,
          {
              {"CR LF", "S", "A", 1, "1.5"},
              {"CR alone", "T", "C", 1, "3"},
              {"last line", "T", "D", 1, "x"},
          });
    // A leading blank is accepted for numbers. A missing key gives the default, but a non-numeric
    // value gives 0, and out-of-range values clamp to the int limits.
    EXPECT_EQ(read_profile_int("S", "B", 9, crlf), -42);
    EXPECT_EQ(read_profile_int("S", "Missing", 9, crlf), 9);
    EXPECT_EQ(read_profile_int("T", "D", 9, crlf), 0);
    EXPECT_DOUBLE_EQ(read_profile_double("S", "A", 0, crlf), 1.5);
    EXPECT_DOUBLE_EQ(read_profile_double("S", "Missing", 2.25, crlf), 2.25);
    const char *big = "[S]\nI=99999999999999\nJ=-99999999999999\n";
    EXPECT_EQ(read_profile_int("S", "I", 0, big), 2147483647);
    EXPECT_EQ(read_profile_int("S", "J", 0, big), -2147483647 - 1);
}

TEST(IniLookUp, MissWithoutDefaultLeavesTheValueAlone)
{
    char value[8] = "before";
    // With no default, a miss returns 0 and leaves the buffer as it was.
    EXPECT_EQ(read_profile_string("S", "K", value, sizeof value, nullptr, "[S]\nL=1\n"), 0);
    EXPECT_STREQ(value, "before");
    // A default longer than the field is cut and still terminated.
    EXPECT_EQ(read_profile_string("S", "K", value, sizeof value, "0123456789", "[S]\n"), 0);
    EXPECT_STREQ(value, "0123456");
    // Calls without a section, key or room are refused, not run.
    EXPECT_EQ(read_profile_string("", "L", value, sizeof value, nullptr, "[S]\nL=1\n"), 0);
    EXPECT_EQ(read_profile_string("S", "", value, sizeof value, nullptr, "[S]\nL=1\n"), 0);
    EXPECT_EQ(read_profile_string("S", "L", value, 0, nullptr, "[S]\nL=1\n"), 0);
    EXPECT_STREQ(value, "0123456");
}

} // namespace
