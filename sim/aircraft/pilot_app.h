// The pilot's application on the remote controller, as far as the camera is concerned: it shows
// the camera's state and storage, presses the shutter, starts burst and interval shooting and
// recording through the camera's handlers, and writes the live view it receives to a file (an
// H.264 byte stream that any player opens).
#pragma once

#include "aircraft_link.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

class PilotApp {
public:
    // `videoPath`: where the live view goes (made anew when the first bytes arrive); empty: not kept.
    PilotApp(AircraftLink &link, std::string videoPath);
    ~PilotApp();
    PilotApp(const PilotApp &) = delete;
    PilotApp &operator=(const PilotApp &) = delete;

    // One command of `zqsim ctl ROOT pilot ...` (the words after "pilot"): shoot, burst N,
    // interval COUNT SECONDS, record [start|stop], state. Returns the reply, ending with a line
    // that starts with "ok" or "error".
    std::string command(const std::vector<std::string> &words);
    static const char *help();

    // The camera's state and storage as one line each (the state command's reply without "ok").
    std::string stateText();
    // Live-view bytes written to the file so far.
    uint64_t videoBytes() const;

private:
    void onVideo(const uint8_t *data, std::size_t len);
    // Calls a handler; an empty string on success, else the error line's text.
    std::string call(uint8_t handler, std::vector<uint8_t> args = {}, CameraCallResult *result = nullptr);
    std::string shootIn(uint8_t mode, std::vector<uint8_t> setting = {}, uint8_t settingHandler = 0);

    AircraftLink &link_;
    std::string videoPath_;
    mutable std::mutex videoLock_;
    std::FILE *video_ = nullptr;
    uint64_t videoBytes_ = 0;
    bool videoFailed_ = false;
};
