// The two co-processor links: the camera co-processor (CO) on its serial line and the down-welling
// light sensor (DLS) behind the drone's low-speed data channel. Owns their channels and threads,
// the heartbeat and connection supervision, the subscriptions, the blocking request operations
// and the answer handlers that fill the sensor cache (peripheral_cache.h). The transport of the
// DLS bytes and the firmware-transfer receiver come through mcu_ports.h.
#pragma once

#include "api_protocol.h"
#include "peripheral_cache.h"

#include <atomic>
#include <cstdint>
#include <mutex>

enum mcuUartIndex {
    UART_MCU_CO = 0,
    UART_MCU_DLS = 1,
};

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

// Answers to requests: bit i of mcuCmdSyncFlag is set when an answer to command index i arrived
// since the last reset, with its result byte (0 when it carried none).
struct mcuProtocolSyncStatus {
    std::mutex lock;
    uint32_t mcuCmdSyncFlag;
    uint8_t mcuCmdResult[MCU_CMD_NUM];
    uint8_t mag_calb_status;       // 0 running, 1 done, 2 failed
    uint8_t mag_calb_step;
    uint8_t mag_calb_quadrant[3][8]; // direction sectors reported as covered, one row per report byte
};

extern mcuProtocolSyncStatus coSyncStatus;
extern mcuProtocolSyncStatus dlsSyncStatus;

void resetMcuSyncStatus(mcuProtocolSyncStatus *s, int index);
// `result` may be null: the answer carried no result byte.
void updateMcuSyncStatus(mcuProtocolSyncStatus *s, int index, const uint8_t *result);
// The stored result when the answer has arrived, else -1.
int checkMcuSyncStatus(mcuProtocolSyncStatus *s, int index);
void resetMcuMagCalibrationStatus(mcuProtocolSyncStatus *s);

extern ApiProtocolHandle *coProtocolHandle;
extern ApiProtocolHandle *dlsProtocolHandle;
// CO serial descriptor, and 1 for the DLS once its channel is open (-1 before).
extern std::atomic<int> mcuUsartFd[2];
// 255 right after a heartbeat answer; decays on every read (see the getters).
extern std::atomic<uint8_t> coMcuConnectStatus;
extern std::atomic<uint8_t> dlsConnectStatus;

// Time between two checks of a blocking request, ms.
constexpr int MCU_POLL_MS = 100;

// Start-up: both links, then after 1 s the two subscriptions.
int startMcuCommServer();
int startCoCommServer();
int startDlsCommServer();
// Stops both link threads and brings every record of this module back to its start state. The
// camera never stops its links; tests and the virtual board's hosts do.
void stopMcuCommServer();

int sendCoData(const uint8_t *bytes, uint16_t len);
int sendDlsData(const uint8_t *bytes, uint16_t len);
// Every chunk the drone's low-speed data channel receives from the DLS.
int sendMcuCmdMsgToPipe(const uint8_t *bytes, uint16_t len);

// Handler table of both links.
const apisFunctionInfo *loadMcuProtocolFunction();

// Requests: 0 on success, -1 on failure unless said otherwise.
int getDlsVerSn(int flush, char *ver /* 8 bytes */, char *sn /* 12 bytes */);
int setPreviewTriggerEvent(uint8_t type);
int setOutTriMode(uint8_t type, float value);
int setSyncSignalType(uint8_t type, float value);
int setDlsVerSn(const char *sn /* 12 bytes */, const uint8_t *ver /* 3 bytes */);
int setLedMode(uint16_t status);
int setIMUMagCalb(uint8_t en);
int coInfoSubscription(uint8_t value);
int dlsInfoSubscription(uint8_t value);
int notifyMcuPowerMode(uint8_t mode);
int mcuUpgradeSendMsg(int device, uint8_t cmdID, const uint8_t *bytes, uint16_t len);
int checkMcuUpgradeStatus(int device, int index);

// Connection supervision: each read returns the state and shifts it right by 3 bits, so a unit
// counts as lost after three reads without a heartbeat answer in between.
uint8_t getCoMcuConnectStatus();
uint8_t getDLSConnectStatus();
// Merged magnetometer calibration state of both units: 0 running (out: row 0 of the sectors),
// 1 turn the drone (row 2), 2 done (row 2), 3 failed.
int getIMUMagCalbStatus(uint8_t *out /* 8 bytes */);
