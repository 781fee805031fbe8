// A flat JSON object written key by key in order: what zqctl --json prints. Enough for the
// answers of the command set (strings, integers, numbers, booleans, null, arrays of those).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CtlJson {
public:
    CtlJson &addStr(const std::string &key, const std::string &value);
    CtlJson &addInt(const std::string &key, int64_t value);
    // Shortest text that reads back as the same float; NaN and infinities become null.
    CtlJson &addNum(const std::string &key, float value);
    CtlJson &addBool(const std::string &key, bool value);
    CtlJson &addNull(const std::string &key);
    CtlJson &addInts(const std::string &key, const std::vector<int64_t> &values);
    CtlJson &addNums(const std::string &key, const std::vector<float> &values);
    CtlJson &addStrs(const std::string &key, const std::vector<std::string> &values);

    // The object, "{...}", without a line end.
    std::string str() const { return "{" + body_ + "}"; }

private:
    void key(const std::string &k);
    std::string body_;
};

// A JSON string literal: quotes, backslashes and control characters escaped; bytes above 0x7E are
// written as \u00XX, so any bytes a camera sends still make valid JSON.
std::string ctlJsonString(const std::string &s);
// The shortest decimal text of `v` that reads back as `v`, as zqctl prints numbers for people too.
std::string ctlNumberText(float v);
