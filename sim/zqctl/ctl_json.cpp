// The flat JSON object of zqctl --json.
#include "ctl_json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

std::string ctlJsonString(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c > 0x7E) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// Non-finite values get fixed words because this text also goes into lines for people; addNum and
// addNums swap them for null before they call here. Without a format argument, to_chars writes the
// shortest text that reads back as the same float: 0.1f gives "0.1", and 32 bytes hold any such
// text.
std::string ctlNumberText(float v)
{
    if (!std::isfinite(v))
        return std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf");
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

void CtlJson::key(const std::string &k)
{
    // body_ is empty only before the first key, so every later key gets a leading comma. Keys are
    // not checked for repeats: adding a key twice writes it twice.
    if (!body_.empty())
        body_ += ',';
    body_ += ctlJsonString(k) + ':';
}

CtlJson &CtlJson::addStr(const std::string &k, const std::string &value)
{
    key(k);
    body_ += ctlJsonString(value);
    return *this;
}

CtlJson &CtlJson::addInt(const std::string &k, int64_t value)
{
    key(k);
    body_ += std::to_string(value);
    return *this;
}

CtlJson &CtlJson::addNum(const std::string &k, float value)
{
    key(k);
    // JSON has no NaN or infinity, so those become null.
    body_ += std::isfinite(value) ? ctlNumberText(value) : "null";
    return *this;
}

CtlJson &CtlJson::addBool(const std::string &k, bool value)
{
    key(k);
    body_ += value ? "true" : "false";
    return *this;
}

CtlJson &CtlJson::addNull(const std::string &k)
{
    key(k);
    body_ += "null";
    return *this;
}

CtlJson &CtlJson::addInts(const std::string &k, const std::vector<int64_t> &values)
{
    key(k);
    body_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i)
        body_ += (i ? "," : "") + std::to_string(values[i]);
    body_ += ']';
    return *this;
}

CtlJson &CtlJson::addNums(const std::string &k, const std::vector<float> &values)
{
    key(k);
    body_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i)
        body_ += (i ? "," : "") + (std::isfinite(values[i]) ? ctlNumberText(values[i]) : std::string("null"));
    body_ += ']';
    return *this;
}

CtlJson &CtlJson::addStrs(const std::string &k, const std::vector<std::string> &values)
{
    key(k);
    body_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i)
        body_ += (i ? "," : "") + ctlJsonString(values[i]);
    body_ += ']';
    return *this;
}
