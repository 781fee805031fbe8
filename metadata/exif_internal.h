// What the EXIF engine's sources share among themselves and nobody else uses: the tag list edits
// behind the structural tags, the thumbnail bytes a 1st IFD carries, the APP1 header defaults and
// reading, and the probe state of the file operations. Private to the engine.
#pragma once

#include "exif_engine.h"

#include <cstddef>
#include <cstdio>
#include <mutex>

namespace exifengine {

// "Exif\0\0", the id of an Exif APP1 segment; a probe compares its first 5 bytes.
extern const char EXIF_ID[6];
constexpr size_t EXIF_ID_PROBE_BYTES = 5;

// ---- IFD model (exif_engine.cpp)

// Takes a node out of its table's list (the node is not freed).
void unlinkNode(IfdTable *ifd, TagNode *node);
// Sets a structural tag to a single LONG. A missing tag, or one of another shape (whose size would
// change), is (re)added in ascending position and `again` is set because the table sizes change.
// False when a node cannot be made.
bool setStructuralTag(IfdTable *ifd, uint16_t tagId, uint32_t value, bool &again);
// Zeroes a structural tag that exists (a pointer to an IFD that is absent); adds none.
void clearStructuralTag(IfdTable *ifd, uint16_t tagId);

// ---- Thumbnail (exif_thumbnail.cpp)

// Thumbnail bytes that follow a 1st IFD: tag 514's value, never more than the stored thumbnail.
uint32_t thumbnailLength(const IfdTable *ifd);

// ---- APP1 header and probe (exif_probe.cpp)

void defaultHeader(APP1_HEADER *h);

// The probe state of init() and the file operations: one JPEG at a time.
struct ModuleProbe {
    std::mutex lock;
    int app1StartOffset = -1;
    int jpegDqtOffset = -1;
    APP1_HEADER app1Header {};
};
ModuleProbe &moduleProbe();
// Probes `fp` into the module state; the caller holds moduleProbe().lock.
int probeModule(FILE *fp);

} // namespace exifengine
