// The virtual board's SD card: its block device node (dev/mmcblk0), the folder it is mounted on
// (run/media/mmcblk0p1), and the card's own store (run/board/sdcard) that holds its files while it
// is out of the slot or unmounted. The same flags (run/board/sd_present, sd_mounted) are what
// vtxsysd's mount, umount and mkfs act on, so the card is one card for both processes.
//
// Pulling the card moves its files to the store and removes the mount folder, as the board's
// automounter does; inserting it puts them back. Write protection shows as a node without write
// permission; a free-space cap (run/board/sd_free_limit_mib) makes the card look nearly full.
#pragma once

#include <cstdint>
#include <string>

class VirtualSdCard {
public:
    explicit VirtualSdCard(std::string root);

    // Each returns "" on success, else the reason.
    std::string pull();
    std::string insert();
    std::string setWriteProtect(bool on);
    // Caps the free space the card reports, MiB; a negative value removes the cap.
    std::string setFreeLimitMiB(int64_t mib);

    bool present() const;
    bool mounted() const;
    std::string status() const; // one line for `zqsim ctl status`

private:
    std::string root_;
};
