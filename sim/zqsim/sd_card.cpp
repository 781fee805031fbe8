// The virtual SD card: moving its files between the mount folder and its store, and its flags.
#include "sd_card.h"

#include "board_applets.h"

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Each path is appended to root_, so one tree stands in for the board's filesystem.
constexpr const char *NODE = "/dev/mmcblk0";
constexpr const char *MOUNT = "/run/media/mmcblk0p1";
constexpr const char *STORE = "/run/board/sdcard";
constexpr const char *PRESENT = "/run/board/sd_present";
constexpr const char *MOUNTED = "/run/board/sd_mounted";
constexpr const char *FREE_LIMIT = "/run/board/sd_free_limit_mib";

} // namespace

VirtualSdCard::VirtualSdCard(std::string root) : root_(std::move(root)) {}

// Both conditions must hold: the flag must not read "0", and the node file must exist.
bool VirtualSdCard::present() const { return readBoardFile(root_ + PRESENT) != "0" && fs::exists(root_ + NODE); }

bool VirtualSdCard::mounted() const { return readBoardFile(root_ + MOUNTED) != "0"; }

// The order is: move the files to the store, drop the mount folder, clear the mounted flag, remove
// the node, then clear the present flag. An unmounted card already has its files in the store, so
// only the node and flag change.
std::string VirtualSdCard::pull()
{
    if (!present())
        return "the card is already out";
    std::error_code ec;
    if (mounted()) {
        // The files leave with the card; a file the camera is writing stays open on the card and
        // its final rename fails, so nothing complete-looking is left half-written.
        if (!moveBoardEntries(root_ + MOUNT, root_ + STORE))
            return "cannot move the card's files out of " + root_ + MOUNT;
        fs::remove_all(root_ + MOUNT, ec);
        if (!writeBoardFile(root_ + MOUNTED, "0"))
            return "cannot write the mount flag";
    }
    // If the node is already missing, remove reports no error, so the pull still succeeds.
    fs::remove(root_ + NODE, ec);
    if (ec)
        return "cannot remove the card's node: " + ec.message();
    return writeBoardFile(root_ + PRESENT, "0") ? "" : "cannot write the card flag";
}

// Creates an empty node file, then sets the present flag before the files move back. A failed move
// therefore leaves a present but unmounted card.
std::string VirtualSdCard::insert()
{
    if (present())
        return "a card is already in";
    {
        std::ofstream node(root_ + NODE);
        if (!node)
            return "cannot make " + root_ + NODE;
    }
    if (!writeBoardFile(root_ + PRESENT, "1"))
        return "cannot write the card flag";
    // The board's automounter mounts a card as soon as it is in.
    if (!moveBoardEntries(root_ + STORE, root_ + MOUNT))
        return "cannot move the card's files into " + root_ + MOUNT;
    return writeBoardFile(root_ + MOUNTED, "1") ? "" : "cannot write the mount flag";
}

std::string VirtualSdCard::setWriteProtect(bool on)
{
    if (!present())
        return "no card in the slot";
    // 0444 clears every write bit. status reads the write bits back to report protection.
    if (::chmod((root_ + NODE).c_str(), on ? 0444 : 0644) != 0)
        return "cannot change " + root_ + NODE;
    return {};
}

std::string VirtualSdCard::setFreeLimitMiB(int64_t mib)
{
    std::error_code ec;
    if (mib < 0) {
        // A cap file that is already absent is not an error, so removing twice returns "".
        fs::remove(root_ + FREE_LIMIT, ec);
        return ec ? "cannot remove the free-space cap: " + ec.message() : "";
    }
    return writeBoardFile(root_ + FREE_LIMIT, std::to_string(mib)) ? "" : "cannot write the free-space cap";
}

std::string VirtualSdCard::status() const
{
    struct stat st {};
    // Any write bit counts as writable. protected=1 is shown only while a card is present, since a
    // missing node also fails stat.
    bool writable = ::stat((root_ + NODE).c_str(), &st) == 0 && (st.st_mode & 0222) != 0;
    std::string limit = readBoardFile(root_ + FREE_LIMIT);
    return std::string("card ") + (present() ? "in" : "out") + " mounted=" + (mounted() ? "1" : "0") +
        " protected=" + (present() && !writable ? "1" : "0") + " free_limit_mib=" + (limit.empty() ? "none" : limit);
}
