// The system-command message: the 1200-byte record that the camera and the system command server
// exchange over the two FIFOs, in both directions.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t VTXSYS_MAGIC = 0xF0E0E0D0;
constexpr uint32_t VTXSYS_ITEM_MAGIC = 0xF1E1E1D1;
constexpr uint32_t VTXSYS_FLAG_FAILED = 2;   // reply: the command failed
constexpr uint32_t VTXSYS_FLAG_WANT_ACK = 4; // request: the sender waits for a reply
constexpr std::size_t VTXSYS_MSG_SIZE = 1200;
constexpr std::size_t VTXSYS_ITEM_TEXT = 96;
constexpr std::size_t VTXSYS_MAX_ITEMS = 11; // items that fit after the 16-byte header

constexpr const char *VTXSYS_REQUEST_FIFO = "/tmp/vtxSystemServerR";
constexpr const char *VTXSYS_REPLY_FIFO = "/tmp/vtxSystemServerW";

struct VtxSysItem {
    uint32_t magic;              // VTXSYS_ITEM_MAGIC
    char text[VTXSYS_ITEM_TEXT]; // NUL-padded, not necessarily NUL-terminated
};

struct VtxSysMsg {
    uint32_t magic; // VTXSYS_MAGIC
    uint32_t seq;   // request number; a reply carries the number it answers
    uint32_t flags;
    uint32_t count; // items that follow; a request always carries 1
    VtxSysItem items[VTXSYS_MAX_ITEMS];
    uint8_t pad[VTXSYS_MSG_SIZE - 16 - VTXSYS_MAX_ITEMS * sizeof(VtxSysItem)];
};

static_assert(sizeof(VtxSysItem) == 100);
static_assert(offsetof(VtxSysMsg, items) == 16);
static_assert(offsetof(VtxSysMsg, items) + offsetof(VtxSysItem, text) == 20);
static_assert(sizeof(VtxSysMsg) == VTXSYS_MSG_SIZE);
