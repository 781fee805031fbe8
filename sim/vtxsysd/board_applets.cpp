// Board tools acted out on the virtual board's state files and its SD card folder.
#include "board_applets.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace {

const char *SD_DEVICE = "/dev/mmcblk0p1";
const char *SD_MOUNT = "/run/media/mmcblk0p1";

} // namespace

// Only a file that cannot be opened yields `fallback`. An existing empty file gives "". Trailing
// newlines and spaces are cut, so "0\n" reads as "0".
std::string readBoardFile(const fs::path &p, const std::string &fallback)
{
    std::ifstream in(p);
    if (!in)
        return fallback;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// The text goes to "<name>.new" first and is then renamed over the target, so a reader sees either
// the old contents or the new ones, never part of a write. A newline is appended. Errors from
// creating the folder show up when the open fails.
bool writeBoardFile(const fs::path &p, const std::string &text)
{
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    fs::path tmp = p;
    tmp += ".new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        if (!out)
            return false;
        out << text << "\n";
    }
    fs::rename(tmp, p, ec);
    return !ec;
}

namespace {

// A device name given with or without the root in front (the command was confined first).
bool isSdDevice(const std::string &arg, const std::string &root) { return arg == SD_DEVICE || arg == root + SD_DEVICE; }

// Trailing slashes are removed, but a lone "/" is kept, so ".../mmcblk0p1/" matches.
bool isSdMount(const std::string &arg, const std::string &root)
{
    std::string a = arg;
    while (a.size() > 1 && a.back() == '/')
        a.pop_back();
    return a == SD_MOUNT || a == root + SD_MOUNT;
}

struct SdState {
    fs::path mountDir, storeDir, mountedFlag, presentFlag;
    explicit SdState(const std::string &root)
        : mountDir(root + SD_MOUNT),
          storeDir(boardStateDir(root) + "/sdcard"),
          mountedFlag(boardStateDir(root) + "/sd_mounted"),
          presentFlag(boardStateDir(root) + "/sd_present")
    {
    }
    // Flags that are missing count as "1": a board without state files has a card that is present
    // and mounted.
    bool present() const { return readBoardFile(presentFlag, "1") != "0"; }
    bool mounted() const { return readBoardFile(mountedFlag, "1") != "0"; }
};

} // namespace

// Entries are renamed one at a time, and the move stops at the first failure with earlier entries
// already moved. When `from` cannot be listed, the error from the iterator makes the result false.
bool moveBoardEntries(const fs::path &from, const fs::path &to)
{
    std::error_code ec;
    fs::create_directories(to, ec);
    for (const auto &e : fs::directory_iterator(from, ec)) {
        fs::rename(e.path(), to / e.path().filename(), ec);
        if (ec)
            return false;
    }
    return !ec;
}

namespace {

void emptyDir(const fs::path &dir)
{
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec))
        fs::remove_all(e.path(), ec);
}

// The card's files live in storeDir while the card is unmounted and in mountDir while it is
// mounted. Mounting moves them across and then sets the flag. With no arguments, it prints one
// mount line, and only when the card is both mounted and present.
int appletMount(const std::vector<std::string> &args, const std::string &root)
{
    SdState sd(root);
    if (args.empty()) {
        if (sd.mounted() && sd.present())
            std::printf("%s on %s type vfat (rw)\n", SD_DEVICE, SD_MOUNT);
        return 0;
    }
    std::vector<std::string> pos;
    for (const auto &a : args)
        if (a.empty() || a[0] != '-')
            pos.push_back(a);
    // Exactly two words not starting with '-' must remain after filtering, the device and then the
    // mount point.
    if (pos.size() != 2 || !isSdDevice(pos[0], root) || !isSdMount(pos[1], root)) {
        std::fprintf(stderr, "mount: only %s on %s exists on the virtual board\n", SD_DEVICE, SD_MOUNT);
        return 1;
    }
    if (!sd.present()) {
        std::fprintf(stderr, "mount: mounting %s on %s failed: No such device or address\n", SD_DEVICE, SD_MOUNT);
        return 1;
    }
    if (sd.mounted()) {
        std::fprintf(stderr, "mount: mounting %s on %s failed: Device or resource busy\n", SD_DEVICE, SD_MOUNT);
        return 1;
    }
    if (!moveBoardEntries(sd.storeDir, sd.mountDir) || !writeBoardFile(sd.mountedFlag, "1"))
        return 1;
    return 0;
}

// The target is the last word not starting with '-'. If there is none, it stays empty and gets the
// "not mounted" message.
int appletUmount(const std::vector<std::string> &args, const std::string &root)
{
    SdState sd(root);
    std::string target;
    for (const auto &a : args)
        if (!a.empty() && a[0] != '-')
            target = a;
    if (!isSdDevice(target, root) && !isSdMount(target, root)) {
        std::fprintf(stderr, "umount: %s: not mounted\n", target.c_str());
        return 1;
    }
    if (!sd.mounted()) {
        std::fprintf(stderr, "umount: can't unmount %s: Invalid argument\n", target.c_str());
        return 1;
    }
    if (!moveBoardEntries(sd.mountDir, sd.storeDir) || !writeBoardFile(sd.mountedFlag, "0"))
        return 1;
    return 0;
}

// The device is the last argument. Formatting empties storeDir, where an unmounted card keeps its
// files.
int appletMkfs(const std::string &name, const std::vector<std::string> &args, const std::string &root)
{
    SdState sd(root);
    std::string device = args.empty() ? std::string() : args.back();
    if (!isSdDevice(device, root)) {
        std::fprintf(stderr, "%s: only %s can be formatted on the virtual board\n", name.c_str(), SD_DEVICE);
        return 1;
    }
    if (!sd.present()) {
        std::fprintf(stderr, "%s: unable to open %s: No such device or address\n", name.c_str(), SD_DEVICE);
        return 1;
    }
    if (sd.mounted()) {
        // A mounted card keeps serving its files; the real tool refuses too.
        std::fprintf(stderr, "%s: %s contains a mounted filesystem.\n", name.c_str(), SD_DEVICE);
        return 1;
    }
    emptyDir(sd.storeDir);
    std::printf("%s 4.2 (2021-01-31)\n", name.c_str());
    return 0;
}

bool validMac(const std::string &s)
{
    static const std::regex mac("^([0-9A-Fa-f]{2}:){5}[0-9A-Fa-f]{2}$");
    return std::regex_match(s, mac);
}

bool validIpv4(const std::string &s)
{
    // Each octet is limited to 0..255. The optional digits also accept leading zeros such as "01"
    // or "001".
    static const std::regex ip("^((25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])\\.){3}(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])$");
    return std::regex_match(s, ip);
}

// Each line splits at its first '=', lines without one are skipped, and a later duplicate key
// wins. A missing file gives an empty map.
std::map<std::string, std::string> readKeys(const fs::path &p)
{
    std::map<std::string, std::string> kv;
    std::ifstream in(p);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos)
            kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return kv;
}

bool writeKeys(const fs::path &p, const std::map<std::string, std::string> &kv)
{
    std::string text;
    for (const auto &[k, v] : kv)
        text += k + "=" + v + "\n";
    // The last newline is dropped because writeBoardFile() adds one.
    if (!text.empty())
        text.pop_back();
    return writeBoardFile(p, text);
}

// Each interface is a key file under net/ named after it. With no arguments all of them are
// listed. operator[] fills missing keys with empty text.
int appletIfconfig(const std::vector<std::string> &args, const std::string &root)
{
    fs::path netDir = boardStateDir(root) + "/net";
    if (args.empty()) {
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(netDir, ec)) {
            auto kv = readKeys(e.path());
            std::printf("%s HWaddr %s inet addr:%s %s\n", e.path().filename().c_str(), kv["hwaddr"].c_str(),
                        kv["inet"].c_str(), kv["state"] == "up" ? "UP" : "DOWN");
        }
        return 0;
    }
    const std::string &iface = args[0];
    // A name without '/' and of at most 15 characters keeps the file inside netDir.
    if (iface.empty() || iface.find('/') != std::string::npos || iface.size() > 15) {
        std::fprintf(stderr, "ifconfig: bad interface name\n");
        return 1;
    }
    fs::path file = netDir / iface;
    auto kv = readKeys(file);
    if (args.size() == 1) {
        std::printf("%s HWaddr %s inet addr:%s %s\n", iface.c_str(), kv["hwaddr"].c_str(), kv["inet"].c_str(),
                    kv["state"] == "up" ? "UP" : "DOWN");
        return 0;
    }
    // "hw ether <mac>" takes three words, "netmask <ip>" takes two, "up" and "down" set the state,
    // and any other IPv4 word sets inet. The file is written only after every word passes.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "up" || a == "down") {
            kv["state"] = a;
        } else if (a == "hw") {
            if (i + 2 >= args.size() || args[i + 1] != "ether" || !validMac(args[i + 2])) {
                std::fprintf(stderr, "ifconfig: invalid hw-addr\n");
                return 1;
            }
            kv["hwaddr"] = args[i + 2];
            i += 2;
        } else if (a == "netmask") {
            if (i + 1 >= args.size() || !validIpv4(args[i + 1])) {
                std::fprintf(stderr, "ifconfig: bad netmask\n");
                return 1;
            }
            kv["netmask"] = args[++i];
        } else if (validIpv4(a)) {
            kv["inet"] = a;
        } else {
            std::fprintf(stderr, "ifconfig: %s: bad address\n", a.c_str());
            return 1;
        }
    }
    return writeKeys(file, kv) ? 0 : 1;
}

// Parses the board's "date MMDDhhmmYYYY.ss" form and "-s YYYY-MM-DD hh:mm:ss" into UTC seconds.
bool parseDateArg(const std::vector<std::string> &args, time_t &out)
{
    struct tm t {};
    if (args.size() == 1) {
        int mo, d, h, mi, y, s = 0;
        char tail;
        const std::string &a = args[0];
        // Only the 12-character form without seconds and the 15-character form with ".ss" are
        // accepted. The scan must match 5 or 6 fields to fit the length, so trailing characters
        // fail.
        if (a.size() != 12 && a.size() != 15)
            return false;
        int n = std::sscanf(a.c_str(), "%2d%2d%2d%2d%4d.%2d%c", &mo, &d, &h, &mi, &y, &s, &tail);
        if (!(n == 5 && a.size() == 12) && !(n == 6 && a.size() == 15))
            return false;
        t.tm_year = y - 1900;
        t.tm_mon = mo - 1;
        t.tm_mday = d;
        t.tm_hour = h;
        t.tm_min = mi;
        t.tm_sec = s;
    } else if (args.size() >= 2 && args[0] == "-s") {
        std::string v = args[1];
        for (std::size_t i = 2; i < args.size(); ++i)
            v += " " + args[i];
        int y, mo, d, h = 0, mi = 0, s = 0;
        int n = std::sscanf(v.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s);
        if (n < 3)
            return false;
        t.tm_year = y - 1900;
        t.tm_mon = mo - 1;
        t.tm_mday = d;
        t.tm_hour = h;
        t.tm_min = mi;
        t.tm_sec = s;
    } else {
        return false;
    }
    // The day is checked only against 1..31. A tm_sec of 60 allows a leap second, and years before
    // 1970 are refused.
    if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 ||
        t.tm_sec > 60 || t.tm_year < 70)
        return false;
    out = timegm(&t);
    return out != static_cast<time_t>(-1);
}

int appletDate(const std::vector<std::string> &args, const std::string &root)
{
    std::string format = "%a %b %e %H:%M:%S UTC %Y";
    std::vector<std::string> rest;
    for (const auto &a : args) {
        if (!a.empty() && a[0] == '+')
            format = a.substr(1);
        else if (a != "-u")
            rest.push_back(a);
    }
    if (!rest.empty()) {
        time_t wanted;
        if (!parseDateArg(rest, wanted)) {
            std::fprintf(stderr, "date: invalid date '%s'\n", rest.back().c_str());
            return 1;
        }
        // The board clock is stored as an offset from the host clock. It is written before the
        // time is printed, so the printed time already reflects the new setting.
        long long offset = static_cast<long long>(wanted) - static_cast<long long>(std::time(nullptr));
        if (!writeBoardFile(boardStateDir(root) + "/clock_offset", std::to_string(offset)))
            return 1;
    }
    time_t now = std::time(nullptr) + static_cast<time_t>(virtualClockOffset(root));
    struct tm t {};
    gmtime_r(&now, &t);
    char buf[128];
    // A format beginning with '+' replaces the default, and "-u" is ignored because the board
    // clock is UTC.
    if (std::strftime(buf, sizeof buf, format.c_str(), &t) == 0 && !format.empty())
        return 1;
    std::printf("%s\n", buf);
    return 0;
}

int appletPower(const std::string &name, const std::string &root)
{
    // The virtual board notes the request; whoever runs the board decides what a restart means.
    time_t now = std::time(nullptr);
    std::string log = readBoardFile(boardStateDir(root) + "/power");
    if (!log.empty())
        log += "\n";
    // Each request adds a line with its name and the host time in seconds, keeping earlier lines.
    log += name + " " + std::to_string(static_cast<long long>(now));
    if (!writeBoardFile(boardStateDir(root) + "/power", log))
        return 1;
    std::printf("The virtual board is going down for %s.\n", name.c_str());
    return 0;
}

} // namespace

std::string boardStateDir(const std::string &root) { return root + "/run/board"; }

long long virtualClockOffset(const std::string &root)
{
    // Text that does not start with a number makes stoll throw, and the offset then counts as 0.
    std::string s = readBoardFile(boardStateDir(root) + "/clock_offset", "0");
    try {
        return std::stoll(s);
    } catch (...) {
        return 0;
    }
}

const std::vector<std::string> &appletNames()
{
    static const std::vector<std::string> names = {
        "ifconfig",  "ip",      "route", "date",  "hwclock", "mount",    "umount", "mkfs.fat",
        "mkfs.vfat", "mkdosfs", "mkfs",  "fdisk", "reboot",  "poweroff", "halt",   "shutdown",
    };
    return names;
}

int runApplet(const std::string &name, const std::vector<std::string> &args, const std::string &root)
{
    // Every path is built from the root, so an empty root or "/" would act on the host's own /run
    // and /run/media.
    if (root.empty() || root == "/") {
        std::fprintf(stderr, "%s: refusing to act without a virtual-board root\n", name.c_str());
        return 126;
    }
    if (name == "ifconfig")
        return appletIfconfig(args, root);
    if (name == "date")
        return appletDate(args, root);
    if (name == "mount")
        return appletMount(args, root);
    if (name == "umount")
        return appletUmount(args, root);
    if (name == "mkfs.fat" || name == "mkfs.vfat" || name == "mkdosfs")
        return appletMkfs(name, args, root);
    if (name == "reboot" || name == "poweroff" || name == "halt" || name == "shutdown")
        return appletPower(name, root);
    if (name == "hwclock")
        return 0; // the virtual board has one clock
    // Any other name, including listed ones with no case above, prints this message and exits with
    // 127.
    std::fprintf(stderr, "%s: not available on the virtual board\n", name.c_str());
    return 127;
}
