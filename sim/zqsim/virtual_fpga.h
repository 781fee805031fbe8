// The virtual FPGA behind "/dev/fpga": a register file that honours the driver's request-code
// convention (odd codes read into the caller's word, even codes write the value), with the band
// code, temperature and image mean of each of the six sensors. Codes outside the register table,
// and directions the table does not offer, are refused as the real driver refuses them (ENOTTY).
#pragma once

#include "devserver.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class VirtualFpga : public VirtualDevice::Handler {
public:
    static constexpr int REGS = 91;
    static constexpr int SENSORS = 6;

    VirtualFpga();

    // Band codes: one bit per band-table row. bandCodeForNm(720, true) gives the wide filter.
    static uint32_t bandCodeForNm(int nm, bool hp720 = false);
    // Parses "450,555,660,720hp,750,840" into six band codes; false on a bad list.
    static bool parseBandList(const std::string &list, std::array<uint32_t, SENSORS> &codes);

    void setBandCodes(const std::array<uint32_t, SENSORS> &codes);
    void setTemperatureRaw(int sensor, uint32_t raw);
    void setTemperatureC(int sensor, double celsius);
    void setMeanRaw(int sensor, uint32_t raw12);
    // Board-side write of any register (the automatic exposure moving time and gain).
    void setReg(int index, uint32_t value);

    uint32_t reg(int index) const;
    // Requests served so far (accepted or refused).
    uint64_t requestCount() const;

    int ioctl(int client, uint64_t request, uint64_t value, const std::vector<uint8_t> &in, std::vector<uint8_t> &out,
              int &err) override;

private:
    mutable std::mutex lock_;
    std::array<uint32_t, REGS> regs_ {};
    uint64_t requests_ = 0;
};
