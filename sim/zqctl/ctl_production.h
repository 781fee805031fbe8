// The production link as a factory station sees it: requests of the identity, start-mode and
// calibration commands, and the calibration answer and ageing report decoded into records with a
// line for people and fields for JSON. The wire layouts are the camera's own (production.h).
#pragma once

#include "controller.h"
#include "ctl_json.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

constexpr uint16_t CTL_PRODUCTION_PORT = 9333; // commands

// A calibration request: sub-command, manual exposure (times in ms and gains per sensor; empty for
// automatic) and the ageing interval in seconds.
CtlBytes ctlCalibRequest(int32_t subCommand, const std::array<float, 6> *times = nullptr,
                         const std::array<float, 6> *gains = nullptr, uint32_t intervalS = 0);

struct CtlCalibResult {
    std::string serial;
    std::array<float, 6> timesMs {};
    std::array<float, 6> gains {};
    int32_t result = -1; // 0 success
    uint32_t tifFiles = 0;
};
std::optional<CtlCalibResult> ctlDecodeCalib(const CtlBytes &payload);
std::string ctlDescribe(const CtlCalibResult &r);
void ctlAddJson(CtlJson &j, const CtlCalibResult &r);

struct CtlAgingReport {
    std::string serial;
    uint32_t sendNumber = 0;
    uint32_t captureNumber = 0;
    float cpuTempC = 0, boardTempC = 0;
    std::array<float, 6> sensorTempC {};
    uint32_t sdFreeMiB = 0;
    uint16_t status = 0;
    float coPa = 0, coHeightM = 0, coRoll = 0, coPitch = 0, coYaw = 0;
    std::string dlsSerial;
    float dlsPa = 0, dlsHeightM = 0, dlsRoll = 0, dlsPitch = 0, dlsYaw = 0;
    std::array<float, 18> irradiance {};
};
std::optional<CtlAgingReport> ctlDecodeAging(const CtlBytes &payload);
std::string ctlDescribe(const CtlAgingReport &r);
void ctlAddJson(CtlJson &j, const CtlAgingReport &r);
