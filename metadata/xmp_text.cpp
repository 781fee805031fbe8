// The bounded XMP text builder: markup, escaping and the fixed indentation of elements inside a
// description.
#include "xmp_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Indents in spaces for an element, its rdf:Seq and its rdf:li. Each must stay at or below the 16
// spaces indent() copies from.
constexpr size_t ELEMENT_INDENT = 9;
constexpr size_t SEQ_INDENT = 12;
constexpr size_t ITEM_INDENT = 15;
constexpr unsigned char FIRST_PRINTABLE = 0x20;
constexpr unsigned char DEL = 0x7F; // and everything above it is not ASCII text

} // namespace

// A write is made only when all n bytes fit. Once one is refused, ok_ stays false and every later
// write is dropped. Comparing n with cap_ - len_ cannot overflow, since len_ never exceeds cap_.
void XmpText::raw(const char *s, size_t n)
{
    if (!ok_ || n > cap_ - len_) {
        ok_ = false;
        return;
    }
    std::memcpy(p_ + len_, s, n);
    len_ += n;
}

void XmpText::raw(const char *s) { raw(s, std::strlen(s)); }

// n must not exceed 16, the number of spaces in the literal.
void XmpText::indent(size_t n)
{
    static const char spaces[] = "                ";
    raw(spaces, n);
}

void XmpText::text(const char *s)
{
    for (; *s; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c == '&')
            raw("&amp;", 5);
        else if (c == '<')
            raw("&lt;", 4);
        else if (c == '>')
            raw("&gt;", 4);
        else if (c < FIRST_PRINTABLE || c >= DEL)
            raw("?", 1);
        else
            raw(s, 1);
    }
}

void XmpText::open(const char *prefix, const char *name)
{
    raw("<");
    raw(prefix);
    raw(":");
    raw(name);
    raw(">");
}

void XmpText::close(const char *prefix, const char *name)
{
    raw("</");
    raw(prefix);
    raw(":");
    raw(name);
    raw(">\n");
}

void XmpText::element(const char *prefix, const char *name, const char *value)
{
    indent(ELEMENT_INDENT);
    open(prefix, name);
    text(value);
    close(prefix, name);
}

void XmpText::seqElement(const char *prefix, const char *name, const char *value)
{
    indent(ELEMENT_INDENT);
    open(prefix, name);
    raw("\n");
    indent(SEQ_INDENT);
    raw("<rdf:Seq>\n");
    indent(ITEM_INDENT);
    raw("<rdf:li>");
    text(value);
    raw("</rdf:li>\n");
    indent(SEQ_INDENT);
    raw("</rdf:Seq>\n");
    indent(ELEMENT_INDENT);
    close(prefix, name);
}

void XmpText::descriptionStart(size_t spaces, const char *about, const char *prefix, const char *ns)
{
    indent(spaces);
    // about, prefix and ns are copied as they are, without escaping.
    raw("<rdf:Description rdf:about=\"");
    raw(about);
    raw("\"\n xmlns:");
    raw(prefix);
    raw("=\"");
    raw(ns);
    raw("\">\n");
}

void XmpText::descriptionEnd(size_t spaces)
{
    indent(spaces);
    raw("</rdf:Description>\n");
}

// vsnprintf cuts the result at 511 characters. The buffer is reused, so the returned pointer holds
// this value only until the next call on the same XmpValue.
const char *XmpValue::operator()(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(s_, sizeof s_, format, ap);
    va_end(ap);
    return s_;
}
