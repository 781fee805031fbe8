// The capture subsystem's state, owned by one object: the camera message (fpgaMsg: enabled sensors
// and their bands) with the configuration it was built from (fpgaConfig), the FPGA status read at
// each capture (fpgaStatusInfo), the camera-wide flags and the count of frame sets the dispatcher
// has finished with. The message, the configuration and the status are kept under one lock and
// handed out as copies; the flags are single atomics. The C functions of capture.h wrap the one
// instance.
#pragma once

#include "capture.h"
#include "config.h"
#include "fpga.h"
#include "photo_records.h"

#include <atomic>
#include <cstdint>
#include <mutex>

enum class CaptureFlag {
    BinningMode,          // the FPGA delivers the binned preview frame last (fgpaBinningMode)
    InPreviewMode,        // inPreviewMode
    PreviewTrigger,       // the next capture is saved, not only previewed (previewModeTrigger)
    PreviewTriggerResult, // a saved capture was routed (previewTriggerResult)
    UsePinPoint,          // usePinPointFlag
    CalcReflectivity,     // calcReflectivity
    WritePreviewImage,    // the preview writer is still busy with the previous frame
    Count,
};

class CaptureState {
public:
    static CaptureState &instance();

    // Back to the state before the first capture (for tests).
    void reset();

    cameraMsg cameraMessage() const;
    void setCameraMessage(const cameraMsg &msg);
    void setConfig(const CONFIGURATION &cfg);
    // Rebuilds the camera message from the live configuration, keeping the repeat flags.
    void rebuildCameraMessage();
    // Switches the binning mode; the preview frame counts in picNum while it is on.
    void setBinningMode(bool on);

    FPGAStatusData fpgaStatus() const;
    void setFpgaStatus(const FPGAStatusData &status);

    // The live photo-metadata record: as the latest capture stamped it and read the sensors.
    CameraTiffInfo liveTiffInfo() const;
    void setLiveTiffInfo(const CameraTiffInfo &info);

    void setFlag(CaptureFlag f, bool v) { flags_[static_cast<int>(f)].store(v); }
    bool flag(CaptureFlag f) const { return flags_[static_cast<int>(f)].load(); }

    // The dispatcher is done with one more frame set (routed or dropped).
    void markSetDone() { ++setsDone_; }
    uint64_t setsDone() const { return setsDone_.load(); }

private:
    CaptureState() = default;

    mutable std::mutex lock_;
    cameraMsg fpgaMsg_ {};
    CONFIGURATION fpgaConfig_ {};
    FPGAStatusData fpgaStatusInfo_ {};
    CameraTiffInfo liveTiffInfo_ {};
    std::atomic<bool> flags_[static_cast<int>(CaptureFlag::Count)] {};
    std::atomic<uint64_t> setsDone_ {0};
};
