// The factory's production link: one command channel (productApiHandle) with its own handler table
// chosen by the start mode ("AppType"), a TCP command server (9333) and media server (23002) that
// take one station at a time, the command thread that runs calibration sub-commands and sends the
// ageing reports, and the identity writers (serial number, production address, MAC address,
// software version, band list) that check a value before it is stored. Start-up does not start it;
// the factory switches it on with the settings key "config"/"ProductionServer" = "1".
//
// Where it listens: on the virtual board (ZQCAM_ROOT set) the loopback address only; on the board
// the factory address ("info"/"ProLocalIP") when it is a usable host address, else loopback. It
// never listens on every interface.
#pragma once

#include "api_protocol.h"

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <string>

constexpr uint16_t PRODUCTION_CMD_PORT = 9333;
constexpr uint16_t PRODUCTION_MEDIA_PORT = 23002;
constexpr const char *PRODUCTION_SERVER_KEY = "ProductionServer"; // table "config", "1" = start it

// Codes of the production zone that the zone list of api_protocol.h does not name already.
enum apiProductionCmd : uint8_t {
    API_CMD_SET_CAM_IP = 97,
    API_CMD_SET_CAM_MAC = 98,
    API_CMD_SET_CAM_START_MODE = 99,
    API_CMD_SET_CAM_CALIB = 100,
    API_CMD_SET_CAM_AGING = 101, // the ageing report the camera sends
    API_CMD_SET_CAM_VER = 102,
    API_CMD_SET_CAM_BAND_INFO = 103,
};

// Calibration sub-commands (iCmd).
enum productionCalibCmd : int32_t {
    PRODUCT_CALIB_PICTURE = 0,
    PRODUCT_CALIB_FORMAT = 1,
    PRODUCT_CALIB_NOTHING = 2,
    PRODUCT_CALIB_REFUSED = 3,
    PRODUCT_CALIB_TIFF = 4,
    PRODUCT_CALIB_NOTHING_TOO = 5,
    PRODUCT_CALIB_AGING_START = 6,
    PRODUCT_CALIB_AGING_STOP = 7,
    PRODUCT_CALIB_EXPOSURE = 8,
};

// Manual exposure limits: an integration time above 0 and at most the 30 ms ceiling the manual
// mode sets; a gain the sensor has (1 to 128, the power of two at or below it is used).
constexpr float PRODUCT_CALIB_CEILING_MS = 30.0f;
constexpr float PRODUCT_AUTO_CEILING_MS = 5.0f;
constexpr float PRODUCT_GAIN_MAX = 128.0f;

#pragma pack(push, 1)
// Request of code 100; a shorter payload leaves the missing fields 0.
struct productionCalibMsgInfo {
    int32_t iCmd;           // productionCalibCmd
    int32_t ExposureMode;   // 0 automatic, else manual
    float fExposureTime[8]; // ms per sensor, entries 0-5 used
    float fGain[8];         // per sensor, entries 0-5 used
    uint32_t TimeInterval;  // s between ageing captures
};
// Answer of code 100.
struct productionCalibResultMsgInfo {
    char chSN[12];          // camera serial number, not terminated when 12 long
    float fExposureTime[8]; // ms, sensors 1-6 as the FPGA has them; 6-7 zero
    float fGain[8];         // sensors 1-6; 6-7 zero
    int32_t iCmdRet;        // 0 success, -1 failure
    uint32_t iFileCount;    // ".tif" files on the card; 0 for sub-commands 1 and 8
    int8_t chDefaultConfig; // always 0
};
// Ageing report, code 101.
struct productionAgingMsgInfo {
    char camera_sn[11];
    uint32_t send_number;                           // reports sent so far, this one included
    uint32_t trigger_number;                        // current capture number
    float cpu_temp;                                 // degC
    float board_temp;                               // degC, the co-processor's barometer
    float fpga_temp[8];                             // degC, sensors 1-6 at the last capture; 6-7 zero
    uint32_t sd_free_capacity;                      // MiB
    uint16_t camera_status;                         // status word bits
    float mcu_imu_pa;                               // Pa
    float mcu_imu_height;                           // m above ground
    float mcu_imu_roll, mcu_imu_pitch, mcu_imu_yaw; // degrees
    char dls_sn[11];
    float dls_imu_pa;                               // Pa
    float dls_imu_height;                           // m above ground
    float dls_imu_roll, dls_imu_pitch, dls_imu_yaw; // degrees
    float dls_irradiance[18];
};
#pragma pack(pop)
static_assert(sizeof(productionCalibMsgInfo) == 76);
static_assert(offsetof(productionCalibMsgInfo, ExposureMode) == 4);
static_assert(offsetof(productionCalibMsgInfo, fExposureTime) == 8);
static_assert(offsetof(productionCalibMsgInfo, fGain) == 40);
static_assert(offsetof(productionCalibMsgInfo, TimeInterval) == 72);
static_assert(sizeof(productionCalibResultMsgInfo) == 85);
static_assert(offsetof(productionCalibResultMsgInfo, fExposureTime) == 12);
static_assert(offsetof(productionCalibResultMsgInfo, fGain) == 44);
static_assert(offsetof(productionCalibResultMsgInfo, iCmdRet) == 76);
static_assert(offsetof(productionCalibResultMsgInfo, iFileCount) == 80);
static_assert(offsetof(productionCalibResultMsgInfo, chDefaultConfig) == 84);
static_assert(sizeof(productionAgingMsgInfo) == 188);
static_assert(offsetof(productionAgingMsgInfo, send_number) == 11);
static_assert(offsetof(productionAgingMsgInfo, trigger_number) == 15);
static_assert(offsetof(productionAgingMsgInfo, cpu_temp) == 19);
static_assert(offsetof(productionAgingMsgInfo, board_temp) == 23);
static_assert(offsetof(productionAgingMsgInfo, fpga_temp) == 27);
static_assert(offsetof(productionAgingMsgInfo, sd_free_capacity) == 59);
static_assert(offsetof(productionAgingMsgInfo, camera_status) == 63);
static_assert(offsetof(productionAgingMsgInfo, mcu_imu_pa) == 65);
static_assert(offsetof(productionAgingMsgInfo, mcu_imu_height) == 69);
static_assert(offsetof(productionAgingMsgInfo, mcu_imu_roll) == 73);
static_assert(offsetof(productionAgingMsgInfo, dls_sn) == 85);
static_assert(offsetof(productionAgingMsgInfo, dls_imu_pa) == 96);
static_assert(offsetof(productionAgingMsgInfo, dls_imu_height) == 100);
static_assert(offsetof(productionAgingMsgInfo, dls_imu_roll) == 104);
static_assert(offsetof(productionAgingMsgInfo, dls_irradiance) == 116);

// ---- the service ----

// Whether the factory asked for the production server ("config"/"ProductionServer" = "1").
bool productionServerEnabled();
// Opens the channel, installs the table of the configured start mode and starts the threads.
// 0, or -1 when it runs already or the channel cannot open (nothing is started then).
int startProductionServer();
// Stops the threads (a stop wakes their accepts and reads), closes the sockets and the channel.
void stopProductionServer();
ApiProtocolHandle *productionChannel();

// Ports to listen on from the next start (tests take free ones with 0); the ports in use once the
// servers listen (0 before).
void setProductionServerPorts(uint16_t cmdPort, uint16_t mediaPort);
uint16_t productionCmdPort();
uint16_t productionMediaPort();
// The address the servers listen on: loopback on the virtual board; else the factory address when
// it is a unicast host address (not 0.x, 127.x, multicast, reserved or broadcast), else loopback.
in_addr productionBindAddress(const uint8_t factoryIP[4], bool virtualBoard);

// Send ports: the command client (under productionlock) and the media client; -1 without one.
int sendToProductionClient(const uint8_t *buf, uint16_t len);
int sendProductMediaFile(const uint8_t *buf, uint32_t len);

// Installs the production table on `channel`: start mode 0 leaves only code 99. 0, -1 for null.
int loadProductionFunction(ApiProtocolHandle *channel, uint8_t appType);

// ---- handlers (channel, payload, length); each answers one byte, 1 done and 0 refused ----
void protocolSetCameraSN(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len);
void protocolSetProductionIP(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len);
void protocolSetNetMac(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len);
void protocolSetStartMode(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len);
void protocolSetSoftwareVersion(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len);
void protocolSetBandInfo(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len);
void protocolSetCameraNetTest(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len);
// Hands the request to the command thread; its answer (code 100) comes from there.
void protocolProductionCalibration(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len);

// The identity checks, each with the text it stores; false (and `why` filled) for a value refused.
bool productionSerialText(const uint8_t *bytes, std::size_t len, std::string &text, std::string &why);
bool productionIpText(const uint8_t *bytes, std::size_t len, std::string &text, std::string &why);
bool productionMacText(const uint8_t *bytes, std::size_t len, std::string &text, std::string &why);
bool productionVersionText(const uint8_t *bytes, std::size_t len, std::string &text, std::string &why);
bool productionBandValue(uint16_t nm, std::string &why);
