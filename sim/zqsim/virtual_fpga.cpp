// The virtual FPGA's register file and its request-code checks.
#include "virtual_fpga.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <sstream>

namespace {

// Bit flags, so RW passes both the read test and the write test in ioctl().
enum Access : uint8_t { NONE = 0, R = 1, W = 2, RW = 3 };

// Which directions each register offers, by index.
Access accessOf(int reg)
{
    // The tests run in ascending order, so each one only needs its upper bound; an index above 90
    // falls through to NONE.
    if (reg <= 1)
        return R; // date, id
    if (reg <= 13)
        return R; // band codes, temperatures
    if (reg == 14)
        return W; // channel mask
    if (reg <= 16)
        return RW; // mode control, function state
    if (reg <= 22)
        return W; // integration-time ceilings
    if (reg <= 34)
        return RW; // integration times, gains
    if (reg <= 40)
        return NONE; // reserved
    if (reg <= 44)
        return W; // region of interest
    if (reg <= 50)
        return R; // image means
    if (reg == 51)
        return NONE; // chip character
    if (reg <= 54)
        return W; // dark-current compensation
    if (reg <= 60)
        return NONE; // reserved
    if (reg <= 90)
        return W; // automatic-exposure parameters
    return NONE;
}

// A band code is 1 << row into this table. 720 appears twice: bandCodeForNm takes row 16 for the
// wide filter and row 10 otherwise.
const int BAND_NM[18] = {410, 450, 490, 530, 555, 570, 610, 650, 660, 680, 720, 750, 780, 800, 840, 900, 720, 940};

} // namespace

VirtualFpga::VirtualFpga()
{
    regs_[0] = 0x2611; // build date as the FPGA reports it
    regs_[1] = 350;    // identifier
    std::array<uint32_t, SENSORS> codes {};
    parseBandList("450,555,660,720,750,840", codes);
    setBandCodes(codes);
    for (int s = 0; s < SENSORS; ++s)
        setTemperatureC(s, 25.0 + s * 0.5);
    regs_[14] = 0x3F; // every sensor streams after power-up
    regs_[16] = 0x3;  // automatic exposure and gain after power-up
    for (int s = 0; s < SENSORS; ++s) {
        regs_[17 + s] = 208; // integration ceiling 5 ms
        regs_[23 + s] = 42;  // integration time about 1 ms
        regs_[67 + s] = 32;  // automatic-exposure window of global means
        regs_[73 + s] = 80;
    }
}

// Example: 555 is found at row 4 and gives 16, and 720 gives 1 << 10, or 1 << 16 with hp720. A
// wavelength not in the table gives 0, which parseBandList counts as a bad list.
uint32_t VirtualFpga::bandCodeForNm(int nm, bool hp720)
{
    if (nm == 720)
        return 1u << (hp720 ? 16 : 10);
    for (int row = 0; row < 18; ++row)
        if (BAND_NM[row] == nm && row != 16)
            return 1u << row;
    return 0;
}

bool VirtualFpga::parseBandList(const std::string &list, std::array<uint32_t, SENSORS> &codes)
{
    std::stringstream ss(list);
    std::string item;
    int n = 0;
    while (std::getline(ss, item, ',')) {
        if (n >= SENSORS)
            return false;
        // A trailing "hp" or "HP" marks the wide filter. The size > 2 test keeps a bare "hp" from
        // being stripped down to an empty item.
        bool hp = item.size() > 2 && (item.substr(item.size() - 2) == "hp" || item.substr(item.size() - 2) == "HP");
        if (hp)
            item.resize(item.size() - 2);
        char *end = nullptr;
        long nm = std::strtol(item.c_str(), &end, 10);
        // After stripping, the item must be digits only: with "45x", end stops on the x, and an
        // empty item fails. The suffix is accepted only with 720, so "660hp" is refused.
        if (item.empty() || *end != '\0' || (hp && nm != 720))
            return false;
        uint32_t code = bandCodeForNm(static_cast<int>(nm), hp);
        if (!code)
            return false;
        codes[n++] = code;
    }
    // A seventh item fails inside the loop, and fewer than six fail here.
    return n == SENSORS;
}

void VirtualFpga::setBandCodes(const std::array<uint32_t, SENSORS> &codes)
{
    std::lock_guard<std::mutex> guard(lock_);
    for (int s = 0; s < SENSORS; ++s)
        regs_[2 + s] = codes[s];
}

void VirtualFpga::setTemperatureRaw(int sensor, uint32_t raw)
{
    std::lock_guard<std::mutex> guard(lock_);
    regs_[8 + sensor] = raw;
}

void VirtualFpga::setTemperatureC(int sensor, double celsius)
{
    // Inverse of raw * 0.714 - 262.73: 25.0 C gives 287.73 / 0.714 = 402.98, stored as 403.
    setTemperatureRaw(sensor, static_cast<uint32_t>(std::lround((celsius + 262.73) / 0.714)));
}

void VirtualFpga::setMeanRaw(int sensor, uint32_t raw12)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Means keep only 12 bits, so 0x1234 is stored as 0x234.
    regs_[45 + sensor] = raw12 & 0xFFF;
}

void VirtualFpga::setReg(int index, uint32_t value)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (index >= 0 && index < REGS)
        regs_[index] = value;
}

uint32_t VirtualFpga::reg(int index) const
{
    std::lock_guard<std::mutex> guard(lock_);
    return index >= 0 && index < REGS ? regs_[index] : 0;
}

uint64_t VirtualFpga::requestCount() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

int VirtualFpga::ioctl(int, uint64_t request, uint64_t value, const std::vector<uint8_t> &, std::vector<uint8_t> &out,
                       int &err)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Counted before any check, so refused requests are counted too.
    ++requests_;
    // Accepts codes from a read of register 0 (0x100003) up to a write of register 90 (0x100004 +
    // 180). Parity then gives the direction.
    if (request < 0x100003 || request > 0x100004 + 2 * (REGS - 1)) {
        err = ENOTTY;
        return -1;
    }
    bool isRead = (request & 1) != 0;
    // Example: 0x100021 is odd, so it reads register (0x21 - 0x03) / 2 = 15. 0x10001C is even, so
    // it writes register 12, which accessOf refuses because 12 is read-only.
    int reg = static_cast<int>(isRead ? (request - 0x100003) / 2 : (request - 0x100004) / 2);
    Access a = accessOf(reg);
    if ((isRead && !(a & R)) || (!isRead && !(a & W))) {
        err = ENOTTY;
        return -1;
    }
    if (isRead) {
        out.resize(4);
        // The register goes back as four bytes in host order; the value argument is not used on
        // reads.
        std::memcpy(out.data(), &regs_[reg], 4);
    } else {
        regs_[reg] = static_cast<uint32_t>(value);
    }
    return 0;
}
