// The virtual SD card: moving its files between the mount folder and its store, and its flags.
#include "sd_card.h"

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

constexpr const char *NODE = "/dev/mmcblk0";
constexpr const char *MOUNT = "/run/media/mmcblk0p1";
constexpr const char *STORE = "/run/board/sdcard";
constexpr const char *PRESENT = "/run/board/sd_present";
constexpr const char *MOUNTED = "/run/board/sd_mounted";
constexpr const char *FREE_LIMIT = "/run/board/sd_free_limit_mib";

std::string readFlag(const std::string &path)
{
    std::ifstream in(path);
    std::string v;
    in >> v;
    return v;
}

// Written whole through a rename: vtxsysd and the daemon read these at any moment.
bool writeFlag(const std::string &path, const std::string &value)
{
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        if (!(out << value << "\n"))
            return false;
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    return !ec;
}

std::string moveEntries(const fs::path &from, const fs::path &to)
{
    std::error_code ec;
    fs::create_directories(to, ec);
    if (ec)
        return "cannot make " + to.string() + ": " + ec.message();
    for (const auto &e : fs::directory_iterator(from, ec)) {
        fs::rename(e.path(), to / e.path().filename(), ec);
        if (ec)
            return "cannot move " + e.path().string() + ": " + ec.message();
    }
    return {};
}

} // namespace

VirtualSdCard::VirtualSdCard(std::string root) : root_(std::move(root)) {}

bool VirtualSdCard::present() const
{
    return readFlag(root_ + PRESENT) != "0" && fs::exists(root_ + NODE);
}

bool VirtualSdCard::mounted() const
{
    return readFlag(root_ + MOUNTED) != "0";
}

std::string VirtualSdCard::pull()
{
    if (!present())
        return "the card is already out";
    std::error_code ec;
    if (mounted()) {
        // The files leave with the card; a file the camera is writing stays open on the card and
        // its final rename fails, so nothing complete-looking is left half-written.
        if (std::string err = moveEntries(root_ + MOUNT, root_ + STORE); !err.empty())
            return err;
        fs::remove_all(root_ + MOUNT, ec);
        if (!writeFlag(root_ + MOUNTED, "0"))
            return "cannot write the mount flag";
    }
    fs::remove(root_ + NODE, ec);
    if (ec)
        return "cannot remove the card's node: " + ec.message();
    return writeFlag(root_ + PRESENT, "0") ? "" : "cannot write the card flag";
}

std::string VirtualSdCard::insert()
{
    if (present())
        return "a card is already in";
    {
        std::ofstream node(root_ + NODE);
        if (!node)
            return "cannot make " + root_ + NODE;
    }
    if (!writeFlag(root_ + PRESENT, "1"))
        return "cannot write the card flag";
    // The board's automounter mounts a card as soon as it is in.
    if (std::string err = moveEntries(root_ + STORE, root_ + MOUNT); !err.empty())
        return err;
    return writeFlag(root_ + MOUNTED, "1") ? "" : "cannot write the mount flag";
}

std::string VirtualSdCard::setWriteProtect(bool on)
{
    if (!present())
        return "no card in the slot";
    if (::chmod((root_ + NODE).c_str(), on ? 0444 : 0644) != 0)
        return "cannot change " + root_ + NODE;
    return {};
}

std::string VirtualSdCard::setFreeLimitMiB(int64_t mib)
{
    std::error_code ec;
    if (mib < 0) {
        fs::remove(root_ + FREE_LIMIT, ec);
        return ec ? "cannot remove the free-space cap: " + ec.message() : "";
    }
    return writeFlag(root_ + FREE_LIMIT, std::to_string(mib)) ? "" : "cannot write the free-space cap";
}

std::string VirtualSdCard::status() const
{
    struct stat st {};
    bool writable = ::stat((root_ + NODE).c_str(), &st) == 0 && (st.st_mode & 0222) != 0;
    std::string limit = readFlag(root_ + FREE_LIMIT);
    return std::string("card ") + (present() ? "in" : "out") + " mounted=" + (mounted() ? "1" : "0") +
           " protected=" + (present() && !writable ? "1" : "0") + " free_limit_mib=" + (limit.empty() ? "none" : limit);
}
