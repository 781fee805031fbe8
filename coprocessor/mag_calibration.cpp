// Magnetometer calibration: request, reports, merged state.
#include "mag_calibration.h"

#include "log.h"
#include "mcu_answers.h"
#include "mcu_unit.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

// A unit's own report status.
constexpr uint8_t MAG_UNIT_DONE = 1;
constexpr uint8_t MAG_UNIT_FAILED = 2;
// From this step on the drone is to be turned, once the state has been read often enough.
constexpr uint8_t MAG_TURN_STEP = 2;
constexpr int MAG_READS_BEFORE_TURN = 5;
constexpr int MAG_ROW_FIRST = 0;
constexpr int MAG_ROW_TURN = 2;
constexpr uint16_t MAG_REPORT_LEN = 5;

constexpr mcuRequest MAG_ON_CO {MCU_MAG_CALIBRATION, API_CMD_MAG_CALIBRATION, MCU_REQUEST_POLLS, mcuWait::anyAnswer,
                                false};
// The DLS is checked twice as often, as many times.
constexpr int DLS_CHECKS = 10;
constexpr int DLS_CHECK_MS = MCU_POLL_MS / 2;

std::mutex readsLock;
int magCalbCallCount = 0; // getIMUMagCalbStatus calls since the step reached MAG_TURN_STEP

struct mergedMag {
    uint8_t status;
    uint8_t step;
    uint8_t rows[MAG_CALB_ROWS][MAG_CALB_SECTORS];
};

void storeReport(mcuProtocolSyncStatus &s, const uint8_t *p)
{
    std::lock_guard<std::mutex> guard(s.lock);
    s.mag_calb_status = p[0];
    s.mag_calb_step = p[1];
    for (int row = 0; row < MAG_CALB_ROWS; ++row)
        for (int bit = 0; bit < MAG_CALB_SECTORS; ++bit)
            if (p[2 + row] & (1u << bit))
                s.mag_calb_quadrant[row][bit] = 1; // sectors are only ever added
}

uint8_t mergedStatus(uint8_t co, uint8_t dls)
{
    if (co == MAG_UNIT_FAILED || dls == MAG_UNIT_FAILED)
        return MAG_UNIT_FAILED;
    if (co == MAG_UNIT_DONE && dls == MAG_UNIT_DONE)
        return MAG_UNIT_DONE;
    return 0;
}

// Both units' reports as one. Merged into a copy: merging into the CO's own rows would lose the
// sectors it reported before the DLS caught up, for good.
mergedMag mergeReports(bool withDls)
{
    mcuProtocolSyncStatus &co = coUnit.sync;
    mcuProtocolSyncStatus &dls = dlsUnit.sync;
    std::scoped_lock guard(co.lock, dls.lock);
    mergedMag m {co.mag_calb_status, co.mag_calb_step, {}};
    std::memcpy(m.rows, co.mag_calb_quadrant, sizeof m.rows);
    if (!withDls)
        return m;
    m.status = mergedStatus(m.status, dls.mag_calb_status);
    m.step = std::min(m.step, dls.mag_calb_step);
    for (int r = 0; r < MAG_CALB_ROWS; ++r)
        for (int i = 0; i < MAG_CALB_SECTORS; ++i)
            m.rows[r][i] &= dls.mag_calb_quadrant[r][i];
    return m;
}

// Still running: the first rows until the turn step has been read often enough.
int runningState(const mergedMag &m, uint8_t *out)
{
    std::lock_guard<std::mutex> guard(readsLock);
    if (m.step < MAG_TURN_STEP) {
        magCalbCallCount = 0;
    } else if (magCalbCallCount >= MAG_READS_BEFORE_TURN) {
        std::memcpy(out, m.rows[MAG_ROW_TURN], MAG_CALB_SECTORS);
        return MAG_STATE_TURN;
    } else {
        ++magCalbCallCount;
    }
    std::memcpy(out, m.rows[MAG_ROW_FIRST], MAG_CALB_SECTORS);
    return MAG_STATE_RUNNING;
}

// The DLS follows the CO within its checks, or the CO's calibration is stopped again.
int followOnDls(uint8_t en)
{
    resetMcuSyncStatus(&dlsUnit.sync, MCU_MAG_CALIBRATION);
    dlsUnit.send(API_CMD_MAG_CALIBRATION, &en, 1);
    if (dlsUnit.pollFor(MCU_MAG_CALIBRATION, DLS_CHECKS, mcuWait::anyAnswer, DLS_CHECK_MS))
        return 0;
    const uint8_t stop = 0;
    coUnit.send(API_CMD_MAG_CALIBRATION, &stop, 1);
    return -1;
}

} // namespace

int setIMUMagCalb(uint8_t en)
{
    if (en) {
        resetMcuMagCalibrationStatus(&coUnit.sync);
        resetMcuMagCalibrationStatus(&dlsUnit.sync);
    }
    if (coUnit.request(MAG_ON_CO, &en, 1) != 0)
        return -1;
    if (!dlsUnit.connected())
        return 0;
    return followOnDls(en);
}

int getIMUMagCalbStatus(uint8_t *out)
{
    if (!out)
        return -1;
    const mergedMag m = mergeReports(dlsUnit.connected());
    if (m.status == MAG_UNIT_FAILED)
        return MAG_STATE_FAILED;
    if (m.status == MAG_UNIT_DONE) {
        std::memcpy(out, m.rows[MAG_ROW_TURN], MAG_CALB_SECTORS);
        return MAG_STATE_DONE;
    }
    return runningState(m, out);
}

void mcuProtocolMagCalibrationResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n)
{
    static const mcuAnswerTexts texts {"MCU: Mag Calibration data length error\n",
                                       "MCU: MCU_MAG_CALIBRATION, unknown device\n"};
    McuUnit *u = checkAnswer(texts, dev, n == MAG_REPORT_LEN);
    if (!u)
        return;
    lg_printf(LG_LOG_DEBUG, "MCU: device=%d, status=%d, step=%d, msg1=%d, msg2=%d, msg3=%d\n", dev, p[0], p[1], p[2],
              p[3], p[4]);
    storeReport(u->sync, p);
    updateMcuSyncStatus(&u->sync, MCU_MAG_CALIBRATION, nullptr);
}

void resetMagCalibrationCalls()
{
    std::lock_guard<std::mutex> guard(readsLock);
    magCalbCallCount = 0;
}
