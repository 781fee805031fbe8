// Request tracking of one co-processor unit: which answers arrived since their request was sent,
// with their result bytes, and the unit's last magnetometer calibration report. The answer
// handlers fill a record on the link thread while requesters poll it from their own threads.
#pragma once

#include <cstdint>
#include <mutex>

enum mcuProtocolCmd {
    MCU_UPGRADE = 0,
    MCU_UPGRADE_TRANSMIT = 1,
    MCU_GET_SN = 2,
    MCU_GET_BARO = 3,
    MCU_GET_IMU = 4,
    MCU_GET_IRRADIANCE = 5,
    MCU_GET_GPS = 6,
    MCU_GET_LOG = 7,
    MCU_SET_SN = 8,
    MCU_SET_LED = 9,
    MCU_MAG_CALIBRATION = 10,
    MCU_SET_SYNC = 11,
    MCU_SET_TRIGGER_TYPE = 12,
    MCU_PREVIEW_TRIGGER = 13,
    MCU_DLS_SUBSCRIPTION = 14,
    MCU_CO_SUBSCRIPTION = 15,
    MCU_SET_LPM = 16,
    MCU_CMD_NUM = 17,
};

// Rows and direction sectors of a calibration report: one row per report byte, one sector per bit.
constexpr int MAG_CALB_ROWS = 3;
constexpr int MAG_CALB_SECTORS = 8;

// Answers to requests: bit i of mcuCmdSyncFlag is set when an answer to command index i arrived
// since the last reset, with its result byte (0 when it carried none).
struct mcuProtocolSyncStatus {
    std::mutex lock;
    uint32_t mcuCmdSyncFlag = 0;
    uint8_t mcuCmdResult[MCU_CMD_NUM] = {};
    uint8_t mag_calb_status = 0; // 0 running, 1 done, 2 failed
    uint8_t mag_calb_step = 0;
    uint8_t mag_calb_quadrant[MAG_CALB_ROWS][MAG_CALB_SECTORS] = {}; // 1: sector reported covered
};

// The flag bit of command index `index`.
constexpr uint32_t mcuCmdBit(int index) { return uint32_t {1} << index; }

void resetMcuSyncStatus(mcuProtocolSyncStatus *s, int index);
// `result` may be null: the answer carried no result byte.
void updateMcuSyncStatus(mcuProtocolSyncStatus *s, int index, const uint8_t *result);
// The stored result when the answer has arrived, else -1.
int checkMcuSyncStatus(mcuProtocolSyncStatus *s, int index);
void resetMcuMagCalibrationStatus(mcuProtocolSyncStatus *s);
// Every answer and the calibration state back to the start (no answer arrived).
void clearMcuSyncStatus(mcuProtocolSyncStatus *s);
