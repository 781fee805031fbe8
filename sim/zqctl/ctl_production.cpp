// Production requests and the decoding of the calibration answer and the ageing report.
#include "ctl_production.h"

#include "ctl_commands.h"
#include "production.h"

#include <cstring>
#include <vector>

namespace {

// strnlen stops at the first NUL or after n bytes, so a field filled to its full width without a
// NUL gives n characters and is never read past. An all-NUL field gives "".
std::string fixedText(const char *p, std::size_t n) { return std::string(p, strnlen(p, n)); }

// Copies n floats byte by byte into a new vector. The caller passes the length of the wire array.
std::vector<float> floats(const float *v, std::size_t n)
{
    std::vector<float> out(n);
    std::memcpy(out.data(), v, n * sizeof(float));
    return out;
}

// Joins with commas and no spaces: {1, 2.5, 0, 0, 0, 0} gives "1,2.5,0,0,0,0".
std::string list(const std::array<float, 6> &v)
{
    std::string s;
    for (float f : v)
        s += (s.empty() ? "" : ",") + ctlNumberText(f);
    return s;
}

// addNums takes a vector, so each fixed array is copied into one.
template <std::size_t N> std::vector<float> vec(const std::array<float, N> &a)
{
    return std::vector<float>(a.begin(), a.end());
}

} // namespace

// Fills the camera's request struct and sends its raw bytes in host layout. ExposureMode is 1 only
// when both times and gains are given. With only one of them the mode stays 0 (automatic), yet
// that one's values are still copied in. An absent array is sent as zeros.
CtlBytes ctlCalibRequest(int32_t subCommand, const std::array<float, 6> *times, const std::array<float, 6> *gains,
                         uint32_t intervalS)
{
    productionCalibMsgInfo r {};
    r.iCmd = subCommand;
    r.ExposureMode = times && gains ? 1 : 0;
    for (int i = 0; i < 6; ++i) {
        r.fExposureTime[i] = times ? (*times)[i] : 0.0f;
        r.fGain[i] = gains ? (*gains)[i] : 0.0f;
    }
    r.TimeInterval = intervalS;
    const auto *p = reinterpret_cast<const uint8_t *>(&r);
    return CtlBytes(p, p + sizeof r);
}

std::optional<CtlCalibResult> ctlDecodeCalib(const CtlBytes &payload)
{
    // The payload length must equal the struct size exactly. It is copied into an aligned local,
    // never read in place.
    productionCalibResultMsgInfo w;
    if (payload.size() != sizeof w)
        return std::nullopt;
    std::memcpy(&w, payload.data(), sizeof w);
    CtlCalibResult r;
    r.serial = fixedText(w.chSN, sizeof w.chSN);
    std::vector<float> t = floats(w.fExposureTime, 6), g = floats(w.fGain, 6);
    std::copy(t.begin(), t.end(), r.timesMs.begin());
    std::copy(g.begin(), g.end(), r.gains.begin());
    // 0 is success; any other value is shown by ctlDescribe as "failed (n)".
    r.result = w.iCmdRet;
    r.tifFiles = w.iFileCount;
    return r;
}

std::string ctlDescribe(const CtlCalibResult &r)
{
    // Gives three lines, for example "result done, serial X, 4 .tif files", then the exposure
    // list, then the gain list.
    return std::string("result ") + (r.result == 0 ? "done" : "failed (" + std::to_string(r.result) + ")") +
        ", serial " + ctlPrintable(r.serial) + ", " + std::to_string(r.tifFiles) + " .tif files\nexposure ms  " +
        list(r.timesMs) + "\ngains        " + list(r.gains);
}

void ctlAddJson(CtlJson &j, const CtlCalibResult &r)
{
    j.addInt("result", r.result)
        .addStr("serial", r.serial)
        .addInt("tif_files", r.tifFiles)
        .addNums("exposure_ms", vec(r.timesMs))
        .addNums("gains", vec(r.gains));
}

// Uses the same exact-length rule as the calibration answer. Wire fields are renamed:
// trigger_number becomes captureNumber, fpga_temp becomes sensorTempC, the mcu_imu_* fields become
// co*, and the 18 dls_irradiance floats fill irradiance.
std::optional<CtlAgingReport> ctlDecodeAging(const CtlBytes &payload)
{
    productionAgingMsgInfo w;
    if (payload.size() != sizeof w)
        return std::nullopt;
    std::memcpy(&w, payload.data(), sizeof w);
    CtlAgingReport r;
    r.serial = fixedText(w.camera_sn, sizeof w.camera_sn);
    r.sendNumber = w.send_number;
    r.captureNumber = w.trigger_number;
    r.cpuTempC = w.cpu_temp;
    r.boardTempC = w.board_temp;
    std::vector<float> t = floats(w.fpga_temp, 6);
    std::copy(t.begin(), t.end(), r.sensorTempC.begin());
    r.sdFreeMiB = w.sd_free_capacity;
    r.status = w.camera_status;
    r.coPa = w.mcu_imu_pa;
    r.coHeightM = w.mcu_imu_height;
    r.coRoll = w.mcu_imu_roll;
    r.coPitch = w.mcu_imu_pitch;
    r.coYaw = w.mcu_imu_yaw;
    r.dlsSerial = fixedText(w.dls_sn, sizeof w.dls_sn);
    r.dlsPa = w.dls_imu_pa;
    r.dlsHeightM = w.dls_imu_height;
    r.dlsRoll = w.dls_imu_roll;
    r.dlsPitch = w.dls_imu_pitch;
    r.dlsYaw = w.dls_imu_yaw;
    std::vector<float> irr = floats(w.dls_irradiance, 18);
    std::copy(irr.begin(), irr.end(), r.irradiance.begin());
    return r;
}

std::string ctlDescribe(const CtlAgingReport &r)
{
    // Gives one line. The IMU, DLS attitude and irradiance fields appear only in the JSON.
    return "report " + std::to_string(r.sendNumber) + ": serial " + ctlPrintable(r.serial) + ", capture " +
        std::to_string(r.captureNumber) + ", cpu " + ctlNumberText(r.cpuTempC) + " degC, board " +
        ctlNumberText(r.boardTempC) + " degC, sensors " + list(r.sensorTempC) + " degC, card free " +
        std::to_string(r.sdFreeMiB) + " MiB, status 0x" +
        [&] {
            // Four hex digits plus the NUL fit, since a uint16_t is at most ffff. A status of 18
            // prints as "0012".
            char t[8];
            std::snprintf(t, sizeof t, "%04x", r.status);
            return std::string(t);
        }() +
        ", DLS " + ctlPrintable(r.dlsSerial);
}

void ctlAddJson(CtlJson &j, const CtlAgingReport &r)
{
    // In the JSON, status is written as a plain integer. Roll, pitch and yaw are grouped as one
    // three-element array for each unit.
    j.addInt("send_number", r.sendNumber)
        .addStr("serial", r.serial)
        .addInt("capture_number", r.captureNumber)
        .addNum("cpu_temp", r.cpuTempC)
        .addNum("board_temp", r.boardTempC)
        .addNums("sensor_temp", vec(r.sensorTempC))
        .addInt("sd_free_mib", r.sdFreeMiB)
        .addInt("status", r.status)
        .addNum("co_pa", r.coPa)
        .addNum("co_height", r.coHeightM)
        .addNums("co_attitude", {r.coRoll, r.coPitch, r.coYaw})
        .addStr("dls_serial", r.dlsSerial)
        .addNum("dls_pa", r.dlsPa)
        .addNum("dls_height", r.dlsHeightM)
        .addNums("dls_attitude", {r.dlsRoll, r.dlsPitch, r.dlsYaw})
        .addNums("irradiance", vec(r.irradiance));
}
