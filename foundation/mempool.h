// Fixed memory pool: seven block classes allocated once at start-up, from which every frame,
// picture, JPEG and packet buffer is taken. The pool never grows; takes never wait.
#pragma once

#include <cstddef>
#include <cstdint>

enum memp_type {
    MEMP_1K = 0,
    MEMP_100K = 1,
    MEMP_JPG_CACHE = 2,
    MEMP_API_IMAGE_POOL = 3,
    MEMP_PSDK_H264 = 4,
    MEMP_RAW = 5,
    MEMP_GPU_RT = 6,
    MEMP_MAX = 7,
};

struct mempClassDesc {
    const char *name; // printed name
    std::size_t size; // block size, bytes
    unsigned count;   // blocks
};

// The build-time class table.
extern const mempClassDesc mempClasses[MEMP_MAX];

void memp_init();
void *memp_malloc(memp_type type);
void *memp_calloc(memp_type type);
// Returns `block` to class `type`. A block that does not belong to `type`, or is already free,
// is refused with a log line and the free lists stay intact.
void memp_free(memp_type type, void *block);

// Free blocks of a class right now (for health reports and tests).
unsigned memp_free_count(memp_type type);
// The class a pool block belongs to, or MEMP_MAX for an address that is not a pool block.
memp_type memp_owner(const void *block);
