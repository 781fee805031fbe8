// Request records of the co-processor units.
#include "mcu_sync_status.h"

#include <cstring>

namespace {

// This guards both the result array and the shift in mcuCmdBit. An index outside 0 to MCU_CMD_NUM
// − 1 is ignored by updates and resets, and reads as -1.
bool validIndex(int index) { return index >= 0 && index < MCU_CMD_NUM; }

// The caller must already hold s->lock.
void clearMagLocked(mcuProtocolSyncStatus *s)
{
    s->mag_calb_status = 0;
    s->mag_calb_step = 0;
    std::memset(s->mag_calb_quadrant, 0, sizeof s->mag_calb_quadrant);
}

} // namespace

void resetMcuSyncStatus(mcuProtocolSyncStatus *s, int index)
{
    if (!validIndex(index))
        return;
    std::lock_guard<std::mutex> guard(s->lock);
    s->mcuCmdSyncFlag &= ~mcuCmdBit(index);
    // The result goes back to 0, so a later answer that carries no result byte reads as 0, not as
    // a stale value.
    s->mcuCmdResult[index] = 0;
}

void updateMcuSyncStatus(mcuProtocolSyncStatus *s, int index, const uint8_t *result)
{
    if (!validIndex(index))
        return;
    std::lock_guard<std::mutex> guard(s->lock);
    s->mcuCmdSyncFlag |= mcuCmdBit(index);
    // A repeated answer sets the bit again and overwrites the stored result.
    if (result)
        s->mcuCmdResult[index] = *result;
}

int checkMcuSyncStatus(mcuProtocolSyncStatus *s, int index)
{
    if (!validIndex(index))
        return -1;
    // Taken here too: the answer arrives on the link thread while the requester polls.
    std::lock_guard<std::mutex> guard(s->lock);
    return (s->mcuCmdSyncFlag & mcuCmdBit(index)) ? s->mcuCmdResult[index] : -1;
}

void resetMcuMagCalibrationStatus(mcuProtocolSyncStatus *s)
{
    std::lock_guard<std::mutex> guard(s->lock);
    clearMagLocked(s);
}

void clearMcuSyncStatus(mcuProtocolSyncStatus *s)
{
    std::lock_guard<std::mutex> guard(s->lock);
    s->mcuCmdSyncFlag = 0;
    std::memset(s->mcuCmdResult, 0, sizeof s->mcuCmdResult);
    // The calibration state is cleared under the same lock hold, so no reader sees the answers
    // cleared but an old calibration report kept.
    clearMagLocked(s);
}
