// EXIF engine, the diagnostics: a readable dump of IFD tables, printed or appended to a growing
// string, and the verbosity that gates the printed dumps.
#include "exif_engine.h"

#include "exif_field.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

using namespace exifengine;

namespace {

// Gates only the printed dumps (dumpIfdTable, dumpIfdTableArray); getIfdTableDump into a buffer
// ignores it. It starts at 1, so printing is on until setVerbose passes 0 or less, and being
// atomic it can be changed while another thread dumps.
std::atomic<int> Verbose {1};
constexpr uint32_t UNDEFINED_SHOWN = 16; // bytes of an UNDEFINED value a dump shows

const char *ifdHeading(IFD_TYPE t)
{
    switch (t) {
    case IFD_0TH: return "0TH";
    case IFD_1ST: return "1ST";
    case IFD_EXIF: return "EXIF";
    case IFD_GPS: return "GPS";
    case IFD_IO: return "Interoperability";
    default: return "UNKNOWN";
    }
}

const char *typeName(uint16_t type)
{
    // Indexed by type number, so element 0 only fills the slot for number 0 and is also shown for
    // any type typeValid rejects.
    static const char *const names[] = {"?",     "BYTE",      "ASCII",  "SHORT", "LONG",     "RATIONAL",
                                        "SBYTE", "UNDEFINED", "SSHORT", "SLONG", "SRATIONAL"};
    return typeValid(type) ? names[type] : names[0];
}

void dumpTag(IFD_TYPE ifdType, const TagNode *t, char **pBuf)
{
    PRINTF(pBuf, "   - tag: 0x%04X %-28s %-9s count=%u value=", t->tagId, getTagName(ifdType, t->tagId),
           typeName(t->type), t->count);
    // A tag flagged as an error or without a value array prints "(error)" in place of its value
    // and nothing more.
    if (t->error || !hasValue(t)) {
        PRINTF(pBuf, "(error)\n");
        return;
    }
    switch (t->type) {
    case TYPE_ASCII:
        // Stops at the first zero or after count bytes, whichever comes first, so a value lacking
        // its terminator is never read past count; e.g. count 5 holding "abc\0\0" prints "abc".
        PRINTF(pBuf, "\"%.*s\"", int(strnlen(reinterpret_cast<const char *>(t->byteData), t->count)),
               reinterpret_cast<const char *>(t->byteData));
        break;
    case TYPE_UNDEFINED: {
        // At most 16 bytes are shown: count 40 prints 16 hex bytes followed by "(omitted)", count
        // 3 prints all three.
        uint32_t n = t->count < UNDEFINED_SHOWN ? t->count : UNDEFINED_SHOWN;
        for (uint32_t i = 0; i < n; ++i)
            PRINTF(pBuf, "%02X ", t->byteData[i]);
        if (t->count > UNDEFINED_SHOWN)
            PRINTF(pBuf, "(omitted)");
        break;
    }
    case TYPE_RATIONAL:
        // Rationals keep two words per element, numerator then denominator, so count 2 reads words
        // 0 to 3.
        for (uint32_t i = 0; i < t->count; ++i)
            PRINTF(pBuf, "%u/%u ", t->numData[2 * i], t->numData[2 * i + 1]);
        break;
    case TYPE_SRATIONAL:
        for (uint32_t i = 0; i < t->count; ++i)
            PRINTF(pBuf, "%d/%d ", int32_t(t->numData[2 * i]), int32_t(t->numData[2 * i + 1]));
        break;
    case TYPE_SBYTE:
    case TYPE_SSHORT:
    case TYPE_SLONG:
        // The signed types keep one word per element; casting to int32_t prints it as signed.
        for (uint32_t i = 0; i < t->count; ++i)
            PRINTF(pBuf, "%d ", int32_t(t->numData[i]));
        break;
    default:
        // BYTE, SHORT and LONG print as unsigned words.
        for (uint32_t i = 0; i < t->count; ++i)
            PRINTF(pBuf, "%u ", t->numData[i]);
        break;
    }
    PRINTF(pBuf, "\n");
}

} // namespace

void setVerbose(int verbose) { Verbose = verbose; }

int PRINTF(char **pBuf, const char *format, ...)
{
    // Each call formats into a fixed 4096-byte line, so longer output is cut to 4095 characters
    // before printing or appending.
    char line[4096];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (n < 0)
        return n;
    // vsnprintf returns the untruncated length, which may exceed what fit in line; strnlen gives
    // the length actually written, and that is what the call returns.
    size_t len = strnlen(line, sizeof line);
    if (!pBuf) {
        std::fputs(line, stdout);
        return int(len);
    }
    // A null *pBuf starts a new string; otherwise the current end is found with strlen on every
    // call.
    size_t old = *pBuf ? std::strlen(*pBuf) : 0;
    // On failure realloc leaves *pBuf untouched, so the caller still owns the text so far and
    // receives EXIF_ERR_NOMEM.
    char *grown = static_cast<char *>(std::realloc(*pBuf, old + len + 1));
    if (!grown)
        return EXIF_ERR_NOMEM;
    // Copies the terminating zero too, so *pBuf stays a valid C string.
    std::memcpy(grown + old, line, len + 1);
    *pBuf = grown;
    return int(len);
}

void getIfdTableDump(IfdTable *ifd, char **pBuf)
{
    if (!ifd)
        return;
    // One heading line, then one line per tag in list order.
    PRINTF(pBuf, "{%s IFD} tags=%u offset=%u length=%u next=%u\n", ifdHeading(ifd->ifdType), ifd->tagCount, ifd->offset,
           ifd->length, ifd->nextIfdOffset);
    for (const TagNode *t = ifd->tags; t; t = t->next)
        dumpTag(ifd->ifdType, t, pBuf);
}

void dumpIfdTable(IfdTable *ifd)
{
    if (Verbose > 0)
        getIfdTableDump(ifd, nullptr);
}

void dumpIfdTableArray(IfdTable **ifdTableArray)
{
    if (!ifdTableArray || Verbose <= 0)
        return;
    for (IfdTable **t = ifdTableArray; *t; ++t)
        dumpIfdTable(*t);
}
