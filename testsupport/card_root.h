// Test helper: a virtual-board root with the parts the storage and health code reads: the SD card
// node, its mount folder, the thermal zone and the card state files that vtxsysd acts on.
#pragma once

#include "test_root.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

class CardRoot : public TestRoot {
public:
    CardRoot()
    {
        mkdirs("dev");
        mkdirs("run/board/sdcard");
        mkdirs("run/media/mmcblk0p1");
        mkdirs("sys/devices/virtual/thermal/thermal_zone0");
        write("run/board/sd_present", "1\n");
        write("run/board/sd_mounted", "1\n");
        insertCard();
    }

    std::string mount() const { return *this / "run/media/mmcblk0p1"; }

    void write(const std::string &rel, const std::string &text) const { std::ofstream(*this / rel) << text; }

    void insertCard() const
    {
        write("dev/mmcblk0", "");
        ::chmod((*this / "dev/mmcblk0").c_str(), 0644);
    }
    void pullCard() const { std::filesystem::remove(*this / "dev/mmcblk0"); }
    void protectCard() const { ::chmod((*this / "dev/mmcblk0").c_str(), 0444); }
    void limitFreeMiB(unsigned long mib) const { write("run/board/sd_free_limit_mib", std::to_string(mib) + "\n"); }
    void setCpuMilliDegrees(long v) const
    {
        write("sys/devices/virtual/thermal/thermal_zone0/temp", std::to_string(v) + "\n");
    }
    bool exists(const std::string &rel) const { return std::filesystem::exists(*this / rel); }
};
