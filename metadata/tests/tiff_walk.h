// A minimal, independent reader of little-endian TIFF structures for the tests: it walks IFDs as a
// reader would, so that what the writers put on the wire is checked without their own code.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace tiffwalk {

inline uint16_t u16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

inline uint32_t u32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

inline uint32_t typeWidth(uint16_t type)
{
    switch (type) {
    case 3:
    case 8: return 2;
    case 4:
    case 9: return 4;
    case 5:
    case 10: return 8;
    default: return 1;
    }
}

struct Entry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    uint32_t field = 0;         // the raw value-or-offset field
    uint32_t entryOffset = 0;   // of the 12-byte entry, from the TIFF header
    bool inEntry = false;       // value held in the field itself
    std::vector<uint8_t> bytes; // the value bytes, wherever they are

    uint32_t offsetOfValue() const { return inEntry ? entryOffset + 8 : field; }
    uint32_t word(size_t i = 0) const // element i of an integer type
    {
        uint32_t w = typeWidth(type);
        const uint8_t *p = bytes.data() + i * w;
        return w == 1 ? p[0] : w == 2 ? u16(p) : u32(p);
    }
    uint32_t num(size_t i = 0) const { return u32(bytes.data() + 8 * i); }
    uint32_t den(size_t i = 0) const { return u32(bytes.data() + 8 * i + 4); }
    std::string text() const { return std::string(bytes.begin(), bytes.end()); }
};

struct Ifd {
    uint32_t offset = 0;
    std::vector<Entry> entries;
    uint32_t next = 0;

    const Entry *find(uint16_t tag) const
    {
        for (const Entry &e : entries)
            if (e.tag == tag)
                return &e;
        return nullptr;
    }
    const Entry &at(uint16_t tag) const
    {
        const Entry *e = find(tag);
        if (!e)
            throw std::runtime_error("tag " + std::to_string(tag) + " missing");
        return *e;
    }
};

// `tiff` starts at the TIFF header ("II", 42); every offset is relative to it.
inline Ifd readIfd(const uint8_t *tiff, size_t size, uint32_t offset)
{
    if (offset + 2u > size)
        throw std::runtime_error("IFD offset out of range");
    Ifd ifd;
    ifd.offset = offset;
    uint16_t n = u16(tiff + offset);
    if (offset + 2u + 12u * n + 4u > size)
        throw std::runtime_error("IFD runs past the end");
    for (uint16_t k = 0; k < n; ++k) {
        const uint8_t *e = tiff + offset + 2 + 12 * k;
        Entry en;
        en.tag = u16(e);
        en.type = u16(e + 2);
        en.count = u32(e + 4);
        en.field = u32(e + 8);
        en.entryOffset = offset + 2 + 12 * k;
        uint64_t len = uint64_t(en.count) * typeWidth(en.type);
        bool rational = en.type == 5 || en.type == 10;
        en.inEntry = !rational && len <= 4;
        const uint8_t *v = en.inEntry ? e + 8 : tiff + en.field;
        if (!en.inEntry && en.field + len > size)
            throw std::runtime_error("value of tag " + std::to_string(en.tag) + " out of range");
        en.bytes.assign(v, v + len);
        ifd.entries.push_back(en);
    }
    ifd.next = u32(tiff + offset + 2 + 12 * n);
    return ifd;
}

struct Tiff {
    Ifd ifd0, exif, gps;
    bool hasExif = false, hasGps = false;
};

inline Tiff readTiff(const uint8_t *tiff, size_t size)
{
    if (size < 8 || tiff[0] != 'I' || tiff[1] != 'I' || u16(tiff + 2) != 42)
        throw std::runtime_error("not a little-endian TIFF header");
    Tiff t;
    t.ifd0 = readIfd(tiff, size, u32(tiff + 4));
    if (const Entry *e = t.ifd0.find(34665); e && e->word() != 0) {
        t.exif = readIfd(tiff, size, e->word());
        t.hasExif = true;
    }
    if (const Entry *e = t.ifd0.find(34853); e && e->word() != 0) {
        t.gps = readIfd(tiff, size, e->word());
        t.hasGps = true;
    }
    return t;
}

} // namespace tiffwalk
