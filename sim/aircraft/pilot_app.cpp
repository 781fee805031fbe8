// The pilot's application: camera commands through the handlers, and the live view's file.
#include "pilot_app.h"

#include "sdk_commands.h"

#include <charconv>
#include <filesystem>

namespace {

// Shoot-photo modes and shooting states as the camera reports them.
constexpr uint8_t MODE_SINGLE = 1, MODE_BURST = 4, MODE_INTERVAL = 6;

bool parseUint(const std::string &s, unsigned long max, unsigned long &out)
{
    // From_chars for an unsigned type rejects a sign and leading spaces, and 0 is refused, so the
    // accepted range is 1 to max.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size() && out >= 1 && out <= max;
}

const char *shootingName(uint8_t state)
{
    // The camera reports only these values for its shooting state: 0, 1, 2 and 6; any other shows
    // as unknown.
    switch (state) {
    case 0: return "idle";
    case 1: return "single";
    case 2: return "burst";
    case 6: return "interval";
    default: return "unknown";
    }
}

const char *yesNo(bool b) { return b ? "yes" : "no"; }

} // namespace

PilotApp::PilotApp(AircraftLink &link, std::string videoPath) : link_(link), videoPath_(std::move(videoPath))
{
    // With an empty path, no receiver is set and no file is ever written.
    if (!videoPath_.empty())
        link_.setVideoReceiver([this](const uint8_t *data, std::size_t len) { onVideo(data, len); });
}

PilotApp::~PilotApp()
{
    // The receiver is cleared before the file is closed under the same lock that onVideo takes.
    link_.setVideoReceiver(nullptr);
    std::lock_guard<std::mutex> g(videoLock_);
    if (video_)
        std::fclose(video_);
}

void PilotApp::onVideo(const uint8_t *data, std::size_t len)
{
    std::lock_guard<std::mutex> g(videoLock_);
    // The file is opened on the first data. videoFailed_ limits it to one attempt and one message;
    // a directory error is ignored and surfaces when fopen fails.
    if (!video_ && !videoFailed_) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(videoPath_).parent_path(), ec);
        video_ = std::fopen(videoPath_.c_str(), "wb");
        if (!video_) {
            std::fprintf(stderr, "zqsim: cannot write the live view to %s\n", videoPath_.c_str());
            videoFailed_ = true;
        }
    }
    if (!video_)
        return;
    // Flushed as it comes so that a reader sees every whole picture received so far.
    if (std::fwrite(data, 1, len, video_) == len && std::fflush(video_) == 0)
        videoBytes_ += len;
}

uint64_t PilotApp::videoBytes() const
{
    std::lock_guard<std::mutex> g(videoLock_);
    return videoBytes_;
}

std::string PilotApp::call(uint8_t handler, std::vector<uint8_t> args, CameraCallResult *result)
{
    // Returns "" on success, otherwise a reason. When no answer comes, status().camera tells a
    // silent camera from a missing one. Once the camera answers, result is filled even if it
    // refused.
    CameraCallResult r = link_.cameraCall(handler, args);
    if (!r.answered)
        return link_.status().camera ? "the camera did not answer" : "no camera on the aircraft";
    if (result)
        *result = r;
    return r.code == 0 ? "" : "the camera refused (code " + std::to_string(r.code) + ")";
}

std::string PilotApp::shootIn(uint8_t mode, std::vector<uint8_t> setting, uint8_t settingHandler)
{
    // The order is mode, then the optional setting, then the shutter; each call runs only if the
    // one before succeeded. A settingHandler of 0 skips the setting.
    std::string err = call(SDK_CAM_SET_SHOOT_PHOTO_MODE, {mode});
    if (err.empty() && settingHandler)
        err = call(settingHandler, setting);
    if (err.empty())
        err = call(SDK_CAM_START_SHOOT_PHOTO);
    return err;
}

std::string PilotApp::stateText()
{
    CameraCallResult st, sd;
    std::string err = call(SDK_CAM_GET_SYSTEM_STATE, {}, &st);
    if (err.empty())
        err = call(SDK_CAM_GET_SD_CARD_STATE, {}, &sd);
    SdkCameraSystemState s {};
    SdkCameraSdCardState c {};
    if (!err.empty())
        return "error: " + err;
    // Both answers are decoded from offset 0 and fail when shorter than their structure.
    if (!sdkGet(st.data, 0, s) || !sdkGet(sd.data, 0, c))
        return "error: the camera's answer is too short";
    char line[512];
    // The card flag bits read here are 1 inserted, 2 verified, 16 formatting and 32 full.
    std::snprintf(line, sizeof line,
                  "camera: mode %u, shooting %s, storing %s, interval %s (%u s to the next, %u left), recording %s "
                  "(%u s), overheating %s, error %s\n"
                  "card: inserted %s, verified %s, full %s, formatting %s, %u MB of %u MB free, %u captures, "
                  "%u s of recording\n"
                  "live view: format %d, %llu bytes received\n",
                  s.cameraMode, shootingName(s.shootingState), yesNo(s.isStoring), yesNo(s.isShootingIntervalStart),
                  s.intervalTimeSeconds, s.intervalCount, yesNo(s.isRecording), s.recordingTimeSeconds,
                  yesNo(s.isOverheating), yesNo(s.hasError), yesNo(c.flags & 1), yesNo(c.flags & 2),
                  yesNo(c.flags & 32), yesNo(c.flags & 16), c.remainMB, c.totalMB, c.availableCaptures,
                  c.availableRecordingSeconds, link_.status().videoStreamType,
                  static_cast<unsigned long long>(videoBytes()));
    return line;
}

std::string PilotApp::command(const std::vector<std::string> &w)
{
    unsigned long a = 0, b = 0;
    std::string err;
    std::string done;
    if (w.size() == 1 && w[0] == "state") {
        std::string text = stateText();
        // rfind with position 0 is a prefix test: stateText's errors begin with "error", and a
        // good report gets a closing "ok" line.
        return text.rfind("error", 0) == 0 ? text + "\n" : text + "ok\n";
    }
    if (w.size() == 1 && w[0] == "shoot") {
        err = shootIn(MODE_SINGLE);
        done = "ok shutter pressed\n";
    } else if (w.size() == 2 && w[0] == "burst" && parseUint(w[1], 255, a)) {
        err = shootIn(MODE_BURST, {static_cast<uint8_t>(a)}, SDK_CAM_SET_BURST_COUNT);
        done = "ok burst of " + w[1] + " started\n";
    } else if (w.size() == 3 && w[0] == "interval" && parseUint(w[1], 255, a) && parseUint(w[2], 65535, b)) {
        std::vector<uint8_t> setting;
        sdkPut(setting, SdkCameraInterval {static_cast<uint8_t>(a), static_cast<uint16_t>(b)});
        err = shootIn(MODE_INTERVAL, setting, SDK_CAM_SET_INTERVAL);
        done = "ok interval shooting started: " + w[1] + (a == 255 ? " (without end)" : "") + " every " + w[2] + " s\n";
    } else if ((w.size() == 1 || w.size() == 2) && w[0] == "record") {
        bool start;
        if (w.size() == 2 && (w[1] == "start" || w[1] == "stop"))
            start = w[1] == "start";
        else if (w.size() == 2)
            return "error: record takes start or stop\n";
        else {
            CameraCallResult st;
            SdkCameraSystemState s {};
            if (!(err = call(SDK_CAM_GET_SYSTEM_STATE, {}, &st)).empty())
                return "error: " + err + "\n";
            if (!sdkGet(st.data, 0, s))
                return "error: the camera's answer is too short\n";
            start = !s.isRecording;
        }
        err = call(start ? SDK_CAM_START_RECORD_VIDEO : SDK_CAM_STOP_RECORD_VIDEO);
        done = start ? "ok recording started\n" : "ok recording stopped\n";
    } else {
        // A bad argument also ends here, since a failed parseUint drops through the chain: "burst
        // 0" is an unknown pilot command.
        return std::string("error: unknown pilot command (") + help() + ")\n";
    }
    // The "ok" text is returned only when the last camera call succeeded.
    return err.empty() ? done : "error: " + err + "\n";
}

const char *PilotApp::help()
{
    return "shoot, burst N, interval COUNT SECONDS (COUNT 255: without end), record [start|stop], state";
}
