// The controller's end of the camera's file channel: one TCP connection on which the camera offers
// files (block zero: name, size, block count, CRC32) and the controller pulls their blocks one at a
// time, checks the CRC32, ends each file with "done" and saves it under its camera name inside an
// output folder. A name that would leave that folder is refused and the file skipped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// A name the camera sent is saved only when it is a relative path of plain components (letters,
// digits, "_-.()", no "..", nothing empty) that stays inside the output folder.
bool ctlSafeFileName(const std::string &name);

struct CtlOffer {
    std::string name;
    uint32_t size = 0;
    uint32_t crc32 = 0;
    uint32_t blocks = 0; // block zero included
    uint8_t seq = 0;
};

struct CtlPulled {
    CtlOffer offer;
    bool saved = false;   // complete, checked and written
    bool skipped = false; // not wanted, or its name refused
    std::string error;    // why it was not saved
};

// Progress of the file being pulled: bytes so far of `total`.
using CtlProgressFn = std::function<void(const CtlOffer &offer, uint64_t bytes)>;

class FilePuller {
public:
    FilePuller() = default;
    ~FilePuller();
    FilePuller(const FilePuller &) = delete;
    FilePuller &operator=(const FilePuller &) = delete;

    bool connect(const std::string &host, uint16_t port);
    bool connectRoot(const std::string &root);
    // Takes over a connected socket (a server that the camera connected to).
    bool adopt(int fd);
    void close();
    bool connected() const { return fd_ >= 0; }
    const std::string &lastError() const { return error_; }

    // Waits up to `idle` for the camera to offer a file, then pulls it whole (retrying a pull that
    // got no block within `blockWait`) and saves it under `outDir`. A file whose name is not
    // `wanted` (when given) is skipped without pulling its data. Nothing when no file was offered
    // in time or the connection ended (lastError says which). An empty `outDir` checks the file
    // without keeping it (benchmarks).
    std::optional<CtlPulled> pullNext(const std::string &outDir, std::chrono::milliseconds idle,
                                      const std::string &wanted = {}, const CtlProgressFn &progress = {});

    std::chrono::milliseconds blockWait {3000};
    int pullTries = 5; // pulls of one block without an answer before the file is given up

private:
    struct Block {
        bool zero = false;
        CtlOffer offer;     // block zero
        uint8_t seq = 0;    // data block
        uint32_t frame = 0; // data block
        std::vector<uint8_t> data;
    };
    // The next whole block within `timeoutMs`; nothing on time-out or a closed connection.
    std::optional<Block> readBlock(int timeoutMs);
    bool sendCommand(uint32_t cmd, uint32_t frame = 0);
    // The data of block `frame` of the offered file; nothing when it did not come.
    std::optional<std::vector<uint8_t>> pullBlock(const CtlOffer &offer, uint32_t frame,
                                                  std::optional<CtlOffer> &newOffer);

    int fd_ = -1;
    uint8_t seq_ = 0; // of the file being pulled, echoed in our commands
    std::vector<uint8_t> buf_;
    std::string error_;
    std::optional<CtlOffer> pending_; // an offer that arrived while another file was pulled
};

// Saves bytes as `outDir/name` whole or not at all (a temporary file renamed into place).
bool ctlSaveFile(const std::string &outDir, const std::string &name, const std::vector<uint8_t> &bytes,
                 std::string *error);
