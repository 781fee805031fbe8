// A bounded XMP text builder: appends markup and escaped element text to a caller's buffer and
// remembers whether everything fitted; and a small formatter for one element value. What the
// photo's packet says is photo_xmp.cpp's.
#pragma once

#include <cstddef>

class XmpText {
public:
    XmpText(char *buf, size_t cap) : p_(buf), cap_(cap) {}

    size_t length() const { return len_; }
    bool fitted() const { return ok_; } // false once anything did not fit

    void raw(const char *s, size_t n);
    void raw(const char *s);
    void indent(size_t n);
    // Element text: markup characters escaped; control and non-ASCII bytes (which would make the
    // packet invalid UTF-8 or invalid XML) replaced.
    void text(const char *s);
    // <prefix:name>value</prefix:name> on one line.
    void element(const char *prefix, const char *name, const char *value);
    // The same with the value as the one item of an rdf:Seq, on five lines.
    void seqElement(const char *prefix, const char *name, const char *value);
    // An rdf:Description start tag over two lines, the second declaring one namespace.
    void descriptionStart(size_t spaces, const char *about, const char *prefix, const char *ns);
    void descriptionEnd(size_t spaces);

private:
    void open(const char *prefix, const char *name);
    void close(const char *prefix, const char *name);

    char *p_;
    size_t cap_;
    size_t len_ = 0;
    bool ok_ = true;
};

// Formats one value into a small buffer (values are bounded by their formats).
class XmpValue {
public:
    const char *operator()(const char *format, ...) __attribute__((format(printf, 2, 3)));

private:
    char s_[512];
};
