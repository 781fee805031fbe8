// Answer handlers of the upgrade and information zones (192-214), and the handler table.
#include "mcu_answers.h"

#include "log.h"
#include "mag_calibration.h"
#include "mcu_ports.h"
#include "mcu_unit.h"
#include "peripheral_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Fix type the DLS reports for a 3-D fix; storeBaro lets the GPS height replace the barometric one
// only at this value.
constexpr uint8_t GPS_FIX_3D = 3;
// gps_altitude is divided by this, so it is taken as decimetres: 1234 becomes 123.4 m.
constexpr float DM_PER_M = 10.0f;

// Reads a native-order float from any byte offset; memcpy avoids the misaligned, type-punned read
// that a pointer cast would make inside a payload.
float loadFloat(const uint8_t *p)
{
    float v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// ---- identity ----

void storeDlsIdentity(const uint8_t *p)
{
    // The serial is copied locally and its last byte forced to zero, so a sender that fills all 12
    // bytes still gives a terminated string to the cache and the log line.
    char sn[MCU_SN_LEN];
    std::memcpy(sn, p, sizeof sn);
    sn[sizeof sn - 1] = 0; // at most 11 characters
    const uint8_t *version = p + MCU_SN_LEN;
    // 24 bytes hold the widest text, "V255.255.255" and its terminator; ver is zero-filled and
    // only min(strlen, field size) bytes are copied, so a version as long as the field is stored
    // without a terminator, which is why the log line bounds it with a precision.
    char text[24];
    std::snprintf(text, sizeof text, "V%d.%d.%d", version[0], version[1], version[2]);
    char ver[sizeof m_dls_info::dlsVersion] = {};
    std::memcpy(ver, text, std::min(std::strlen(text), sizeof ver));
    {
        // Serial and version are written under one lock, so a reader never pairs the serial of one
        // answer with the version of another.
        TiffLockGuard guard;
        std::memcpy(peripheralCache.tiff_dls.dlsSN, sn, sizeof sn);
        std::memcpy(peripheralCache.tiff_dls.dlsVersion, ver, sizeof ver);
    }
    consoleDebug("MCU: DLS SN = %s, software version = %.8s\n", sn, ver);
}

// ---- barometer ----

// The sender's record of a report: raw pressure, and altitudes from the shared filter's pressure.
m_baro_info baroRecordOf(const uint8_t *p)
{
    // Payload layout: bytes 0-3 pressure, 4-7 reference pressure, 8-11 temperature, which gives
    // MCU_BARO_REPORT_LEN of 12.
    const float pa = loadFloat(p);
    const float refPa = loadFloat(p + 4);
    const float temp = loadFloat(p + 8);
    // Only the raw pressure is filtered; both altitudes come from the filtered value, the relative
    // one against the reference pressure from the same report.
    const float filtered = baroFilter(pa);
    m_baro_info b {};
    b.imu_pa = pa;
    b.temperature = temp;
    b.bara_altitude = baroAltitude(filtered);
    b.agl_altitude = baroRelativeAltitude(filtered, refPa);
    return b;
}

// The record replaces the sender's own slot: coUnit's in tiff_comcu, any other unit's in tiff_dls.
// When the DLS is up with a cached 3-D fix, both slots then get the same GPS altitude.
void storeBaro(const McuUnit &sender, const m_baro_info &b, bool dlsUp)
{
    TiffLockGuard guard;
    m_dls_info &dls = peripheralCache.tiff_dls;
    (&sender == &coUnit ? peripheralCache.tiff_comcu.mcu_baro : dls.mcu_baro) = b;
    // With a 3-D fix the DLS's GPS height is better than either barometer.
    if (dlsUp && dls.dls_gps.gps_fixType == GPS_FIX_3D) {
        // Both slots get the same value, e.g. 1234 gives 123.4 in each.
        const float gpsAlt = static_cast<float>(dls.dls_gps.gps_altitude) / DM_PER_M;
        peripheralCache.tiff_comcu.mcu_baro.bara_altitude = gpsAlt;
        dls.mcu_baro.bara_altitude = gpsAlt;
    }
}

// Slots left unassigned stay null from the value-initialised table, e.g. protocolGetMcuInfo[3] and
// [5].
apisFunctionInfo makeMcuTable()
{
    apisFunctionInfo t {};
    t.protocolCameraHeart = mcuProtocolSendHeartBeat;
    t.protocolMcuUpgrade[0] = mcuProtocolOpenUpgradeResult;
    t.protocolMcuUpgrade[1] = mcuProtocolTransmit;
    t.protocolGetMcuInfo[0] = mcuProtocolHeartbeatResult;
    t.protocolGetMcuInfo[1] = mcuProtocolGetSNResult;
    t.protocolGetMcuInfo[2] = mcuProtocolGetBaroDataResult;
    t.protocolGetMcuInfo[4] = mcuProtocolGetIrradianceResult;
    t.protocolGetMcuInfo[6] = mcuProtocolGetLogResult;
    t.protocolSetMcuConfig[0] = mcuProtocolSetSNResult;
    t.protocolSetMcuConfig[1] = mcuProtocolSetLedStatusResult;
    t.protocolSetMcuConfig[2] = mcuProtocolMagCalibrationResult;
    t.protocolSetMcuConfig[3] = mcuProtocolSetSyncTypeResult;
    t.protocolSetMcuConfig[4] = mcuProtocolSetTriggerTypeResult;
    t.protocolSetMcuConfig[5] = mcuProtocolSetPreviewTriggerResult;
    t.protocolSetMcuConfig[6] = mcuProtocolSetDlsSubscriptionResult;
    t.protocolSetMcuConfig[7] = mcuProtocolSetCoSubscriptionResult;
    t.protocolSetMcuConfig[8] = mcuProtocolSetLpmResult;
    return t;
}

// Built once during static initialisation; loadMcuProtocolFunction returns its address, so both
// links share this one table.
const apisFunctionInfo mcuTable = makeMcuTable();

} // namespace

const apisFunctionInfo *loadMcuProtocolFunction() { return &mcuTable; }

// Length is checked before sender, so a malformed answer logs only the length text, never the
// device text.
McuUnit *checkAnswer(const mcuAnswerTexts &texts, uint8_t deviceType, bool lengthOk)
{
    if (!lengthOk) {
        lg_printf(LG_LOG_DEBUG, "%s", texts.lengthError);
        return nullptr;
    }
    return checkSender(texts.unknownDevice, deviceType);
}

McuUnit *checkSender(const char *unknownDevice, uint8_t deviceType)
{
    // The unit comes from the frame's deviceType alone, whichever link carried the frame.
    McuUnit *u = unitOfDevice(deviceType);
    if (!u)
        lg_printf(LG_LOG_DEBUG, "%s", unknownDevice);
    return u;
}

// The heartbeat's payload is the single byte 1.
void mcuProtocolSendHeartBeat(ApiProtocolHandle *channel)
{
    const uint8_t one = 1;
    channel->sendApiProtocolCameraFrame(channel, API_CMD_MCU_HEARTBEAT, &one, 1);
}

void mcuProtocolOpenUpgradeResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n)
{
    static const mcuAnswerTexts texts {"MCU: open upgrade return data length error\n",
                                       "MCU: MCU_UPGRADE, unknown device\n"};
    // The single result byte is stored as the sender's MCU_UPGRADE result.
    McuUnit *u = checkAnswer(texts, dev, n == MCU_RESULT_LEN);
    if (!u)
        return;
    consoleDebug("@@@ MCU: MCU_UPGRADE, result = %d\n", p[0]);
    updateMcuSyncStatus(&u->sync, MCU_UPGRADE, &p[0]);
}

// Transfer answers reach the receiver before any check, at any length and from any device; the
// request record is then marked only for a known unit, and without a result byte.
void mcuProtocolTransmit(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n)
{
    // Every transfer answer goes to the receiver, whoever sent it.
    if (auto fn = getMcuExternalPorts().upgradeTransmitReceive)
        fn(dev, p, n);
    if (McuUnit *u = checkSender("MCU: MCU_UPGRADE_TRANSMIT, unknown device\n", dev))
        updateMcuSyncStatus(&u->sync, MCU_UPGRADE_TRANSMIT, nullptr);
}

void mcuProtocolHeartbeatResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n)
{
    static const mcuAnswerTexts texts {"MCU: heartbeat data length error\n", "MCU: heartbeat, unknown device\n"};
    McuUnit *u = checkAnswer(texts, dev, n == MCU_RESULT_LEN);
    if (!u)
        return;
    // Any well-formed heartbeat marks its sender connected; only the DLS's status byte is cached.
    u->markConnected();
    if (u == &dlsUnit) {
        TiffLockGuard guard;
        peripheralCache.tiff_dls.dlsStatus = p[0];
    }
}

void mcuProtocolGetSNResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n)
{
    static const mcuAnswerTexts texts {"MCU: SN and version data length error\n", "MCU: MCU_GET_SN, unknown device\n"};
    // u is null after a bad length or an unknown device, so the one comparison with dlsUnit drops
    // those too; a well-formed CO answer is neither stored nor recorded.
    McuUnit *u = checkAnswer(texts, dev, n == MCU_IDENTITY_LEN);
    if (u != &dlsUnit)
        return; // the CO's identity is not kept
    storeDlsIdentity(p);
    updateMcuSyncStatus(&u->sync, MCU_GET_SN, nullptr);
}

void mcuProtocolGetBaroDataResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n)
{
    static const mcuAnswerTexts texts {"MCU: barometer data length error\n", "MCU: MCU_GET_BARO, unknown device\n"};
    McuUnit *u = checkAnswer(texts, dev, n == MCU_BARO_REPORT_LEN);
    if (!u)
        return;
    const m_baro_info b = baroRecordOf(p);
    // connected() is read here, before the cache lock is taken, and decides whether the GPS
    // altitude may override.
    storeBaro(*u, b, dlsUnit.connected());
    updateMcuSyncStatus(&u->sync, MCU_GET_BARO, nullptr);
}

void mcuProtocolGetIrradianceResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n)
{
    static const mcuAnswerTexts texts {"MCU: Irradiance data length error\n",
                                       "MCU: MCU_GET_IRRADIANCE, unknown device\n"};
    float irr[DLS_IRRADIANCE_NUM];
    // The expected length is sizeof irr, the whole float array, so no partial set is ever stored.
    McuUnit *u = checkAnswer(texts, dev, n == sizeof irr);
    if (u != &dlsUnit)
        return; // the CO has no light sensor
    // Copied into an aligned float array first; the cache and calcDLSAdaptIrradiance then read
    // proper floats, and the latter runs after the lock is released.
    std::memcpy(irr, p, sizeof irr);
    {
        TiffLockGuard guard;
        std::memcpy(peripheralCache.tiff_dls.dls_irradiance, irr, sizeof irr);
    }
    calcDLSAdaptIrradiance(irr);
    updateMcuSyncStatus(&u->sync, MCU_GET_IRRADIANCE, nullptr);
}

void mcuProtocolGetLogResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n)
{
    // The payload has no terminator, so it is copied and ended at n before printing; only the
    // sender is checked, and an unknown sender's text is not printed.
    char text[API_RX_PAYLOAD_MAX + 1];
    std::memcpy(text, p, n);
    text[n] = 0;
    if (McuUnit *u = checkSender("MCU: MCU_LOG, unknown device\n", dev))
        consoleDebug(u == &coUnit ? "CO Log: %s\n" : "DLS Log: %s\n", text);
}
