// The capture state object, the camera message and the flag functions over it.
#include "capture_state.h"

#include "config_db.h"
#include "log.h"
#include "trigger_mode.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

// The pointer is created once on the first call, which C++ makes thread-safe, and is never
// deleted, so no destructor runs at exit while other threads may still use the state.
CaptureState &CaptureState::instance()
{
    static CaptureState *state = new CaptureState; // never destroyed: threads may outlive main
    return *state;
}

// The records are cleared together under the lock, then each flag on its own, so the flags are not
// cleared atomically as a group, and setsDone_ keeps its count.
void CaptureState::reset()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        fpgaMsg_ = {};
        fpgaConfig_ = {};
        fpgaStatusInfo_ = {};
        liveTiffInfo_ = {};
    }
    for (auto &f : flags_)
        f.store(false);
}

cameraMsg CaptureState::cameraMessage() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return fpgaMsg_;
}

void CaptureState::setCameraMessage(const cameraMsg &msg)
{
    std::lock_guard<std::mutex> guard(lock_);
    fpgaMsg_ = msg;
}

void CaptureState::setConfig(const CONFIGURATION &cfg)
{
    std::lock_guard<std::mutex> guard(lock_);
    fpgaConfig_ = cfg;
}

// The lock is held only to swap values in or out, never across getConfig or the FPGA reads, so a
// setCameraMessage landing between the two locked steps is overwritten by the rebuilt copy.
void CaptureState::rebuildCameraMessage()
{
    CONFIGURATION cfg {};
    getConfig(&cfg);
    cameraMsg rebuilt;
    {
        std::lock_guard<std::mutex> guard(lock_);
        fpgaConfig_ = cfg;
        rebuilt = fpgaMsg_; // keeps the repeat flags, which are never cleared
    }
    setFPGAMsg(&rebuilt); // reads the FPGA: not under the lock
    setCameraMessage(rebuilt);
}

void CaptureState::setBinningMode(bool on)
{
    // exchange returns the old value, so only a real change moves picNum: with four sensors
    // enabled, switching on makes 5, a second on keeps 5, and off returns it to 4.
    bool was = flags_[static_cast<int>(CaptureFlag::BinningMode)].exchange(on);
    if (was == on)
        return; // counting the preview frame twice would misnumber every capture
    std::lock_guard<std::mutex> guard(lock_);
    fpgaMsg_.picNum += on ? 1 : -1;
    std::printf("fpgaMsg.picNum = %d\n", fpgaMsg_.picNum);
}

FPGAStatusData CaptureState::fpgaStatus() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return fpgaStatusInfo_;
}

CameraTiffInfo CaptureState::liveTiffInfo() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return liveTiffInfo_;
}

void CaptureState::setLiveTiffInfo(const CameraTiffInfo &info)
{
    std::lock_guard<std::mutex> guard(lock_);
    liveTiffInfo_ = info;
}

void CaptureState::setFpgaStatus(const FPGAStatusData &status)
{
    std::lock_guard<std::mutex> guard(lock_);
    fpgaStatusInfo_ = status;
}

namespace {

CaptureState &state() { return CaptureState::instance(); }

// Sensors whose band another sensor also carries.
void flagRepeatedBands(cameraMsg *msg)
{
    // Every pair is compared once, enabled sensors or not, and flags are only ever set, never
    // cleared: if entries 1 and 4 carry the same band, both of their flags become 1.
    for (int i = 0; i < CMOS_NUM; ++i)
        for (int j = i + 1; j < CMOS_NUM; ++j)
            if (msg->cmosBandMsg[i].band == msg->cmosBandMsg[j].band)
                msg->channelRepeatState[i] = msg->channelRepeatState[j] = 1;
}

} // namespace

int setFPGAMsg(cameraMsg *msg)
{
    if (!msg)
        return -1;
    CONFIGURATION cfg {};
    getConfig(&cfg);
    // channelNum is rebuilt from scratch here, while channelRepeatState keeps whatever the message
    // already held.
    std::memset(msg->channelNum, 0, sizeof msg->channelNum);
    int enabled = 0;
    uint32_t mask = cfg.channel & FPGA_ALL_CHANNELS;
    // Bits are walked from low to high, and the loop ends once no higher bit is set: mask 0b1101
    // gives channelNum 1, 3, 4 followed by zeros, and picNum 3, or 4 with binning on.
    for (int bit = 0; bit < CMOS_NUM && mask >> bit; ++bit)
        if (mask & (1u << bit))
            msg->channelNum[enabled++] = static_cast<uint8_t>(bit + 1);
    msg->picNum = enabled + (getFpgaBinningModeFlag() ? 1 : 0);
    lg_printf(LG_LOG_INFO, "channel number:%d\n", msg->picNum);
    if (cfg.bandFormConfig == 1)
        getFPGABandFormConfig(msg->cmosBandMsg);
    else
        getFPGABand(msg->cmosBandMsg);
    for (int i = 0; i < CMOS_NUM; ++i)
        std::printf("band:%d, colName:%s\n", msg->cmosBandMsg[i].band, msg->cmosBandMsg[i].colName);
    msg->triMode = getTriggerMode();
    flagRepeatedBands(msg);
    return 0;
}

int setFPGAMsgExternal()
{
    state().rebuildCameraMessage();
    ::usleep(2000);
    return 0;
}

// Any nonzero type stores "1" and selects JPEG, while zero stores "0" and selects TIFF; the
// setting is written to the config store before the camera message is rebuilt.
int setPhotoType(int type)
{
    UpdateConfigDirect("config", "PhotoFormat", type ? "1" : "0");
    setPhotoFormatPara(type ? PARA_PIC_JPEG : PARA_PIC_TIFF);
    return setFPGAMsgExternal();
}

void getCameraMsg(cameraMsg *msg)
{
    // A null pointer is ignored; otherwise the caller receives a copy taken under the state lock.
    if (msg)
        *msg = state().cameraMessage();
}

void getLiveTiffInfo(CameraTiffInfo *info)
{
    if (info)
        *info = state().liveTiffInfo();
}

void setUsePinPointFlag(bool v) { state().setFlag(CaptureFlag::UsePinPoint, v); }
bool getUsePinPointFlag() { return state().flag(CaptureFlag::UsePinPoint); }
void setCalcReflectivity(bool v) { state().setFlag(CaptureFlag::CalcReflectivity, v); }
bool getCalcReflectivity() { return state().flag(CaptureFlag::CalcReflectivity); }
void setInPreviewModeFlag(bool v) { state().setFlag(CaptureFlag::InPreviewMode, v); }
bool getInPreviewFlag() { return state().flag(CaptureFlag::InPreviewMode); }
void setPreviewTriggerFlag(bool v) { state().setFlag(CaptureFlag::PreviewTrigger, v); }
bool getPreviewTriggerFlag() { return state().flag(CaptureFlag::PreviewTrigger); }
void setPreviewTriggerResult(bool v) { state().setFlag(CaptureFlag::PreviewTriggerResult, v); }
bool getPreviewTriggerResult() { return state().flag(CaptureFlag::PreviewTriggerResult); }
// Binning goes through setBinningMode rather than setFlag, so that picNum follows the flag.
void setFpgaBinningModeFlag(bool v) { state().setBinningMode(v); }
bool getFpgaBinningModeFlag() { return state().flag(CaptureFlag::BinningMode); }
void setWritePreviewImageFlag(bool busy) { state().setFlag(CaptureFlag::WritePreviewImage, busy); }
bool getWritePreviewImageFlag() { return state().flag(CaptureFlag::WritePreviewImage); }
bool getCmosTempStatus() { return state().fpgaStatus().fpgaOverTempFlag; }
