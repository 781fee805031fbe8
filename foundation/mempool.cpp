// The fixed memory pool: LIFO free lists under one mutex, with an ownership table so that a block
// handed back to the wrong class, or handed back twice, can be refused instead of corrupting a list.
#include "mempool.h"

#include "log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>
#include <vector>

// Block size and count per class; memp_init allocates every block up front, so these give the
// pool's size: summed over the seven classes they come to 722,706,432 bytes, printed as 689 MB.
const mempClassDesc mempClasses[MEMP_MAX] = {
    {"0.MEMP_1K", 0x400, 1000},      {"1.MEMP_100K", 0x19000, 300}, {"2.MEMP_JPG", 0x12C000, 60},
    {"3.MEMP_API", 0x25A800, 60},    {"4.MEMP_PSDK", 0x80000, 4},   {"5.MEMP_RAW", 0x258000, 70},
    {"6.MEMP_GPU_RT", 0x4B0000, 60},
};

namespace {

// A free block holds the list link in its own first bytes, so nothing is allocated to track free
// blocks; once a block is taken, that word is the caller's again.
struct FreeNode {
    FreeNode *next; // a free block's first word links to the next free block
};

struct PoolClass {
    FreeNode *head = nullptr;
    // The number of nodes on head's list, changed with every push and pop under poolLock.
    unsigned freeCount = 0;
};

// One entry per block, sorted by address; written once in memp_init and read-only afterwards
// except for `inUse`, which changes under the pool mutex.
struct BlockEntry {
    std::uintptr_t addr;
    memp_type type;
    bool inUse;
};

// Guards every class list and count, the inUse flags and `initialised`.
std::mutex poolLock;
PoolClass classes[MEMP_MAX];
std::vector<BlockEntry> blocks;
bool initialised = false;

// A binary search over the address-sorted table. Only a block's exact start address matches, so a
// pointer into the middle of a block, or one outside the pool, yields null.
BlockEntry *findBlock(const void *p)
{
    auto a = reinterpret_cast<std::uintptr_t>(p);
    auto it = std::lower_bound(blocks.begin(), blocks.end(), a,
                               [](const BlockEntry &e, std::uintptr_t v) { return e.addr < v; });
    if (it == blocks.end() || it->addr != a)
        return nullptr;
    return &*it;
}

} // namespace

void memp_init()
{
    std::lock_guard<std::mutex> guard(poolLock);
    // A second call returns at once instead of allocating the whole pool again.
    if (initialised)
        return;
    std::size_t total = 0;
    for (int t = 0; t < MEMP_MAX; ++t) {
        const mempClassDesc &d = mempClasses[t];
        unsigned got = 0;
        for (unsigned i = 0; i < d.count; ++i) {
            void *b = std::malloc(d.size);
            if (!b)
                break;
            if (i < d.count / 2)
                std::memset(b, 0x80, d.size);
            auto *node = static_cast<FreeNode *>(b);
            // Pushing at the head makes each list LIFO: the block allocated last is handed out
            // first.
            node->next = classes[t].head;
            classes[t].head = node;
            ++classes[t].freeCount;
            blocks.push_back({reinterpret_cast<std::uintptr_t>(b), static_cast<memp_type>(t), false});
            ++got;
        }
        // A class that is short by even one block stops start-up here for good, printing its
        // wanted and obtained counts every five seconds.
        if (got < d.count) {
            // The camera does not run without its whole pool.
            for (;;) {
                std::printf("mempool error. check mem. want:%d now:%d\n", d.count, got);
                std::fflush(stdout);
                ::sleep(5);
            }
        }
        total += d.size * d.count;
    }
    // malloc returns blocks in no particular address order; this one sort is what lets findBlock
    // search by address.
    std::sort(blocks.begin(), blocks.end(), [](const BlockEntry &a, const BlockEntry &b) { return a.addr < b.addr; });
    initialised = true;
    std::printf("memp_init end. totle size %dMB\n", static_cast<int>(total >> 20));
    std::fflush(stdout);
}

void *memp_malloc(memp_type type)
{
    if (type < 0 || type >= MEMP_MAX)
        return nullptr;
    std::lock_guard<std::mutex> guard(poolLock);
    FreeNode *node = classes[type].head;
    if (!node)
        return nullptr;
    classes[type].head = node->next;
    --classes[type].freeCount;
    // Marks the block taken, which is what memp_free's double-free check reads.
    if (BlockEntry *e = findBlock(node))
        e->inUse = true;
    return node;
}

void *memp_calloc(memp_type type)
{
    void *b = memp_malloc(type);
    // An out-of-range type was already refused by memp_malloc, so mempClasses is indexed only when
    // b is non-null; the whole class size is zeroed, 4,915,200 bytes for a MEMP_GPU_RT block.
    if (b)
        std::memset(b, 0, mempClasses[type].size);
    return b;
}

void memp_free(memp_type type, void *block)
{
    if (!block)
        return;
    if (type < 0 || type >= MEMP_MAX) {
        lg_printf(LG_LOG_ERROR, "memp_free: bad class %d for %p\n", static_cast<int>(type), block);
        return;
    }
    std::lock_guard<std::mutex> guard(poolLock);
    // All three checks run before the block is written to, so a refused block keeps its first word
    // and every list stays as it was.
    BlockEntry *e = findBlock(block);
    if (!e) {
        lg_printf(LG_LOG_ERROR, "memp_free: %p is not a pool block (class %s)\n", block, mempClasses[type].name);
        return;
    }
    if (e->type != type) {
        lg_printf(LG_LOG_ERROR, "memp_free: block %p belongs to %s, not %s\n", block, mempClasses[e->type].name,
                  mempClasses[type].name);
        return;
    }
    if (!e->inUse) {
        lg_printf(LG_LOG_ERROR, "memp_free: block %p of %s freed twice\n", block, mempClasses[type].name);
        return;
    }
    e->inUse = false;
    auto *node = static_cast<FreeNode *>(block);
    node->next = classes[type].head;
    classes[type].head = node;
    ++classes[type].freeCount;
}

unsigned memp_free_count(memp_type type)
{
    if (type < 0 || type >= MEMP_MAX)
        return 0;
    std::lock_guard<std::mutex> guard(poolLock);
    return classes[type].freeCount;
}

memp_type memp_owner(const void *block)
{
    std::lock_guard<std::mutex> guard(poolLock);
    const BlockEntry *e = findBlock(block);
    return e ? e->type : MEMP_MAX;
}
