// The blocking request operations on the co-processor units.
#include "mcu_requests.h"

#include "mcu_answers.h"
#include "mcu_unit.h"
#include "peripheral_cache.h"

#include <array>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Passed by address as a one-byte payload; being a namespace-scope constant, its address stays
// valid for the whole call.
constexpr uint8_t SN_QUERY = 0xFF; // payload of an identity request

// Any answer counts here, whatever its result byte; the three set-up requests below count only
// result 1. All four go out once more after six unanswered polls.
constexpr mcuRequest SN_REQUEST {MCU_GET_SN, API_CMD_GET_MCU_SN, MCU_REQUEST_POLLS, mcuWait::anyAnswer, true};
constexpr mcuRequest PREVIEW_TRIGGER_REQUEST {MCU_PREVIEW_TRIGGER, API_CMD_SET_MCU_PREVIEW_TRIGGER, MCU_REQUEST_POLLS,
                                              mcuWait::resultOne, true};
constexpr mcuRequest TRIGGER_TYPE_REQUEST {MCU_SET_TRIGGER_TYPE, API_CMD_SET_MCU_TRIGGER_TYPE, MCU_REQUEST_POLLS,
                                           mcuWait::resultOne, true};
constexpr mcuRequest SYNC_REQUEST {MCU_SET_SYNC, API_CMD_SET_MCU_SYNC, MCU_REQUEST_POLLS, mcuWait::resultOne, true};

// A type byte and a little-endian float, unaligned.
using typeAndValue = std::array<uint8_t, 5>;
typeAndValue typeAndValueOf(uint8_t type, float value)
{
    // The brace initialiser puts type in byte 0 and zeroes bytes 1 to 4; the float's four bytes
    // are then copied over them without needing alignment.
    typeAndValue p {type};
    std::memcpy(p.data() + 1, &value, sizeof value);
    return p;
}

int requestTypeAndValue(const mcuRequest &r, uint8_t type, float value)
{
    // The five-byte buffer lives on this frame until request returns, so the payload pointer stays
    // valid through the send, the polling and the resend.
    const typeAndValue p = typeAndValueOf(type, value);
    return coUnit.request(r, p.data(), static_cast<uint16_t>(p.size()));
}

void copyDlsIdentity(char *ver, char *sn)
{
    // The cache lock keeps the link thread from rewriting the identity while it is being copied
    // out.
    TiffLockGuard guard;
    const m_dls_info &d = peripheralCache.tiff_dls;
    if (ver)
        std::memcpy(ver, d.dlsVersion, sizeof d.dlsVersion);
    if (sn) {
        std::memset(sn, 0, sizeof d.dlsSN);
        // At most size − 1 characters are copied into the cleared field, so the copy always ends
        // in a zero byte, even when the cached serial fills its field.
        std::memcpy(sn, d.dlsSN, strnlen(d.dlsSN, sizeof d.dlsSN - 1));
    }
}

// Polls like McuUnit::pollFor and tells how many polls it took; 0 when none found the answer.
int pollsTaken(McuUnit &u, int index, int polls)
{
    // Sleeps before each check, as pollFor does, so i counts the MCU_POLL_MS periods spent; an
    // answer first seen on the third check returns 3.
    for (int i = 1; i <= polls; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(MCU_POLL_MS));
        if (u.answered(index, mcuWait::resultOne))
            return i;
    }
    return 0;
}

// The record index an upgrade-step code is tracked under, or -1.
int trackedIndexOf(uint8_t cmdID)
{
    // Only these three codes are mapped to a record; any other code is sent without resetting one.
    switch (cmdID) {
    case API_CMD_UPGRADE_TRANSMIT: return MCU_UPGRADE_TRANSMIT;
    case API_CMD_SET_MCU_LED: return MCU_SET_LED;
    case API_CMD_OPEN_UPGRADE: return MCU_UPGRADE;
    default: return -1;
    }
}

} // namespace

int getDlsVerSn(int flush, char *ver, char *sn)
{
    // Without flush this returns 0 with the cache as it stands; a refresh that times out still
    // copies whatever is cached, and returns -1.
    int ret = 0;
    if (flush)
        ret = dlsUnit.request(SN_REQUEST, &SN_QUERY, 1);
    copyDlsIdentity(ver, sn);
    return ret;
}

int setPreviewTriggerEvent(uint8_t type) { return coUnit.request(PREVIEW_TRIGGER_REQUEST, &type, 1); }

int setOutTriMode(uint8_t type, float value) { return requestTypeAndValue(TRIGGER_TYPE_REQUEST, type, value); }

int setSyncSignalType(uint8_t type, float value) { return requestTypeAndValue(SYNC_REQUEST, type, value); }

int setDlsVerSn(const char *sn, const uint8_t *ver)
{
    if (!sn || !ver)
        return -1;
    uint8_t p[MCU_IDENTITY_LEN];
    std::memcpy(p, sn, MCU_SN_LEN);
    std::memcpy(p + MCU_SN_LEN, ver, MCU_VERSION_LEN);
    dlsUnit.send(API_CMD_SET_MCU_SN, p, sizeof p);
    return 0;
}

int setLedMode(uint16_t status)
{
    // Low byte first: status 0x0102 goes out as 0x02, 0x01.
    const uint8_t p[2] = {static_cast<uint8_t>(status), static_cast<uint8_t>(status >> 8)};
    coUnit.send(API_CMD_SET_MCU_LED, p, sizeof p);
    dlsUnit.send(API_CMD_SET_MCU_LED, p, sizeof p);
    return 0;
}

int notifyMcuPowerMode(uint8_t mode)
{
    for (McuUnit *u : {&coUnit, &dlsUnit}) {
        // Both records are reset and both frames sent before any polling, so each unit's answer is
        // caught whichever arrives first.
        resetMcuSyncStatus(&u->sync, MCU_SET_LPM);
        u->send(API_CMD_SET_MCU_LPM, &mode, 1);
    }
    // The polls are shared: the DLS gets what the CO left, and one check at least.
    const int coPolls = pollsTaken(coUnit, MCU_SET_LPM, MCU_REQUEST_POLLS);
    // The DLS is not checked at all when the CO never answered.
    if (coPolls == 0)
        return -1;
    // If the CO answers on poll 4, the DLS record is checked at once and then polled at most 2
    // more times. If the CO answers on poll 6, the DLS gets only the immediate check.
    if (dlsUnit.answered(MCU_SET_LPM, mcuWait::resultOne) ||
        dlsUnit.pollFor(MCU_SET_LPM, MCU_REQUEST_POLLS - coPolls, mcuWait::resultOne))
        return 0;
    return -1;
}

int mcuUpgradeSendMsg(int device, uint8_t cmdID, const uint8_t *bytes, uint16_t len)
{
    McuUnit *u = unitAt(device);
    if (!u)
        return -1;
    const int index = trackedIndexOf(cmdID);
    // Resetting before the send means a later checkMcuUpgradeStatus sees only an answer to this
    // frame, not one left from an earlier step.
    if (index >= 0)
        resetMcuSyncStatus(&u->sync, index);
    u->send(cmdID, bytes, len);
    return 0;
}

int checkMcuUpgradeStatus(int device, int index)
{
    McuUnit *u = unitAt(device);
    return u ? checkMcuSyncStatus(&u->sync, index) : -1;
}
