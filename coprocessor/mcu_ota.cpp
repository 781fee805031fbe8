// The co-processor upgrade run: package description, version check, the two transfers, the LED
// status words and the version record.
#include "mcu_ota.h"

#include "config_db.h"
#include "health.h"
#include "log.h"
#include "mcu_supervision.h"
#include "mcu_unit.h"
#include "rootpath.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

// The build stops if the lengths differ, since ini.ver_D is passed to sendSocFileByYmodem
// unchanged.
static_assert(OTA_VERSION_LEN == UPGRADE_VERSION_LEN); // the package's numbers go to the unit as they are

namespace {

using std::chrono::milliseconds;

// ---- LEDs and waits ----

void showOn(int port, uint16_t word) { setUpdataStatus(port, word); }

// The DLS LED is set before the CO LED.
void showBoth(uint16_t word)
{
    showOn(UART_MCU_DLS, word);
    showOn(UART_MCU_CO, word);
}

// The description's bytes, or false with its line.
bool readDescription(const std::string &path, std::vector<char> &bytes)
{
    // One byte more than OTA_INI_MAX is requested: reading OTA_INI_MAX + 1 bytes rejects the file,
    // exactly OTA_INI_MAX passes, and the vector shrinks to the bytes read so the parser gets
    // their exact size.
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        lg_printf(LG_LOG_ERROR, "startOta: open FileInfo.ini err\n");
        return false;
    }
    bytes.resize(OTA_INI_MAX + 1);
    f.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(f.gcount()));
    if (bytes.size() > OTA_INI_MAX) {
        lg_printf(LG_LOG_ERROR, "startOta: FileInfo.ini larger than %zu bytes\n", OTA_INI_MAX);
        return false;
    }
    return true;
}

// Both descriptors must be non-negative; for the DLS this is the marker startDlsCommServer sets.
bool linksOpen() { return mcuUsartFd[UART_MCU_CO] >= 0 && mcuUsartFd[UART_MCU_DLS] >= 0; }

// Steps after the run's start; false on any failure (logged), `stopped` set when told to stop.
bool upgradeUnits(const char *shell_ver, const otaSettings &s, SettingsDb &db, bool &stopped)
{
    // Each step returns false before the next, so SoftwareVersion is recorded only after every
    // enabled transfer succeeded.
    const StopToken &stop = s.transfer.stop;
    std::vector<char> description;
    if (!readDescription(boardPath((s.packageDir + "/" + OTA_INI_FILE).c_str()), description))
        return false;
    if (db.open(PRODUCT_INFO_DB_PATH) != 0) {
        lg_printf(LG_LOG_ERROR, "startOta: db open error\n");
        return false;
    }
    if (!linksOpen()) {
        lg_printf(LG_LOG_ERROR, "startOta: uart dls open error\n");
        return false;
    }
    update_ini ini {};
    const int parsed = parseOtaIniFile(description.data(), description.size(), &ini);
    lg_printf(LG_LOG_WARNIG, "shell_ver:%s\n", shell_ver);
    lg_printf(LG_LOG_WARNIG, "pdate_ini.ver_C:%s\n", ini.ver_C);
    // A package without a version it can name is never recorded, whatever was asked for.
    if (parsed != 0 || ini.ver_C[0] == 0) {
        lg_printf(LG_LOG_ERROR, "startOta: FileInfo.ini has no valid [Version] value (V<n>.<n>.<n>;)\n");
        return false;
    }
    // Only strlen(shell_ver) bytes are compared, so shell_ver must be a prefix: "V1.2" accepts
    // "V1.2.3".
    if (std::strncmp(shell_ver, ini.ver_C, std::strlen(shell_ver)) != 0) {
        lg_printf(LG_LOG_ERROR, "startOta: check FileInfo.ini ver err\n");
        return false;
    }
    std::printf("camera sw version:%s %d %d %d\n", ini.ver_C, ini.ver_D[0], ini.ver_D[1], ini.ver_D[2]);
    std::printf("update co program: %d; update dls program: %d\n", ini.co_en, ini.dls_en);
    const std::string images = s.imageDir;

    if (ini.dls_en) {
        // Waits for the DLS with no limit, retrying every connectRetryMs; only a stop request ends
        // the wait.
        while (!getDLSConnectStatus()) {
            showOn(UART_MCU_DLS, UPGRADING_BIT);
            showOn(UART_MCU_CO, DLS_NC_BIT);
            if (stop.sleepFor(milliseconds(s.connectRetryMs))) {
                stopped = true;
                return false;
            }
            lg_printf(LG_LOG_WARNIG, "startOta: getDLSConnectStatus...\n");
        }
        showBoth(UPGRADING_BIT);
        // The DLS goes first, and its failure skips the CO transfer; stopped tells runOta whether
        // a stop request caused the failure.
        if (sendSocFileByYmodem(UART_MCU_DLS, boardPath(images.c_str()).c_str(), OTA_DLS_IMAGE, ini.ver_D, 0) != 0) {
            stopped = stop.stopRequested();
            showOn(UART_MCU_DLS, UPGRADE_FAILD_BIT);
            showOn(UART_MCU_CO, UPGRADING_BIT);
            lg_printf(LG_LOG_ERROR, "startOta: dls upgrade failed\n");
            return false;
        }
    }
    if (ini.co_en) {
        showBoth(UPGRADING_BIT);
        if (sendSocFileByYmodem(UART_MCU_CO, boardPath(images.c_str()).c_str(), OTA_CO_IMAGE, ini.ver_D, 0) != 0) {
            stopped = stop.stopRequested();
            showBoth(UPGRADE_FAILD_BIT);
            lg_printf(LG_LOG_ERROR, "startOta: co upgrade failed\n");
            return false;
        }
    }
    // Reached also when neither transfer is enabled.
    if (UpdateParams(db.get(), "info", "SoftwareVersion", ini.ver_C) != 0) {
        lg_printf(LG_LOG_ERROR, "startOta: SoftwareVersion not recorded\n");
        return false;
    }
    // With nothing to transfer it waits idleMs; a stop during it sets stopped, and runOta then
    // reports stopped despite ok.
    if (!ini.dls_en && !ini.co_en) {
        showBoth(UPGRADING_BIT);
        stopped = stop.sleepFor(milliseconds(s.idleMs));
    }
    return true;
}

// The end states: the status on both LEDs and a line, again and again, until told to stop.
void successLoop(const otaSettings &s)
{
    // do-while shows the status before the first wait; only a stop request ends the loop.
    do {
        showBoth(UPGRADE_SUC_BIT);
        std::printf("loop here, wait reboot, upgrade success\n");
    } while (!s.transfer.stop.sleepFor(milliseconds(s.successPeriodMs)));
}

void errorLoop(const otaSettings &s)
{
    // Unlike successLoop, the LEDs are set once and only the line repeats.
    showBoth(UPGRADE_FAILD_BIT);
    do {
        std::printf("loop here, wait reboot, upgrade error\n");
    } while (!s.transfer.stop.sleepFor(milliseconds(s.errorPeriodMs)));
}

} // namespace

// A stop during the settle wait returns before any unit step; a failed pipe start makes ok false,
// skipping upgradeUnits and giving failure.
otaOutcome runOta(const char *shell_ver, const otaSettings &s)
{
    lg_printf(LG_LOG_WARNIG, "########## Start upgrade #########\n");
    if (!shell_ver)
        shell_ver = "";
    setMcuUpgradeContext(s.transfer);
    bool ok = initMcuUpgradePipe() == 0;
    showBoth(UPGRADING_BIT);
    // OTA_RUNNING_VERSION stays recorded unless upgradeUnits later writes the package's version.
    UpdateInfoDirect("info", "SoftwareVersion", OTA_RUNNING_VERSION);
    if (s.transfer.stop.sleepFor(milliseconds(s.settleMs)))
        return otaOutcome::stopped;
    bool stopped = false;
    {
        // Scoped so the database handle is released before the outcome is returned.
        SettingsDb db;
        ok = ok && upgradeUnits(shell_ver, s, db, stopped);
    }
    if (stopped)
        return otaOutcome::stopped;
    return ok ? otaOutcome::success : otaOutcome::failure;
}

otaOutcome runOtaUntilStopped(const char *shell_ver, const otaSettings &s)
{
    const otaOutcome outcome = runOta(shell_ver, s);
    if (outcome == otaOutcome::success)
        successLoop(s);
    else if (outcome == otaOutcome::failure)
        errorLoop(s);
    // After a success or failure this runs only once the end loop saw a stop request.
    closeMcuUpgradePipe();
    return outcome;
}

void startOta(const char *shell_ver, const std::function<void()> &onStop)
{
    // The daemon blocked its stop signals at start; this waiter takes them for the run.
    StopSource stop;
    // Turns a stop signal into a stop request for the run; waiter.stop() ends it afterwards
    // through its own token.
    ServiceThread waiter;
    waiter.start("otaStopWaiter", [&stop](const StopToken &token) {
        if (int signo = waitStopSignal(token); signo != 0) {
            lg_printf(LG_LOG_WARNIG, "startOta: signal %d, stopping\n", signo);
            stop.requestStop();
        }
    });
    otaSettings settings;
    settings.transfer.stop = stop.token();
    runOtaUntilStopped(shell_ver, settings);
    waiter.stop();
    if (onStop)
        onStop();
    std::fflush(stdout);
    // Never returns: the process exits with 0 whatever the outcome.
    std::exit(0);
}
