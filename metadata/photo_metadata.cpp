// Photo writer, the save flow: checks the request, composes the metadata, lays the picture out as
// a band TIFF or a reflectance JPEG and commits it to its file under the storage lock (all or
// nothing: a new file appears only whole, an appended one is cut back on failure) and/or copies it
// to the caller's memory block.
#include "photo_metadata.h"

#include "file_commit.h"
#include "log.h"
#include "mempool.h"
#include "photo_internal.h"

#include <cstdlib>
#include <cstring>

using namespace photo;

namespace {

// Which outputs a valid request asks for; false (logged where it is a fault) when there is nothing
// to do.
bool wantedOutputs(const m_picData *pic, uint32_t imgSaveType, bool &toFile, bool &toPool)
{
    const bool jpeg = imgSaveType & IMG_SAVE_JPEG;
    toFile = imgSaveType & IMG_SAVE_FILE;
    toPool = imgSaveType & IMG_SAVE_POOL;
    if (toPool && (!jpeg || !pic->savePool)) {
        lg_printf(LG_LOG_WARNIG, "photo metadata: in-memory result only for a JPEG with a destination\n");
        toPool = false;
    }
    if (!toFile && !toPool)
        return false;
    if (toFile && strnlen(pic->fileName, sizeof pic->fileName) == sizeof pic->fileName) {
        lg_printf(LG_LOG_ERROR, "photo metadata: file name not terminated\n");
        return false;
    }
    if (!jpeg && uint64_t(pic->length) != uint64_t(pic->picW) * pic->picH * 2) {
        lg_printf(LG_LOG_ERROR, "photo metadata: %u pixel bytes for %ux%u\n", pic->length, pic->picW, pic->picH);
        return false;
    }
    return true;
}

// Appends the pieces to the picture's file (created when missing) under the storage lock. The
// descriptor it had (for the log), or -1 after a log line.
int commitToFile(const m_picData *pic, const Pieces &pieces)
{
    lockStorageMutex();
    FileCommit out;
    int fd = out.open(pic->fileName, FileCommit::APPEND_OR_CREATE);
    if (fd < 0) {
        unlockStorageMutex();
        lg_printf(LG_LOG_WARNIG, "zq_exif file open error:%s\n", std::strerror(-fd));
        return -1;
    }
    int w = 0;
    for (int k = 0; k < pieces.count && w == 0; ++k)
        w = out.writeAll(pieces.piece[k].p, pieces.piece[k].n);
    if (w == 0)
        w = out.commit(true);
    unlockStorageMutex();
    if (w != 0) {
        // The commit helper has removed the new file or cut the old one back.
        lg_printf(LG_LOG_ERROR, "zq_exif file write error:%s %s\n", pic->fileName, std::strerror(-w));
        return -1;
    }
    return fd;
}

void copyToPool(void *savePool, const Pieces &pieces)
{
    uint8_t *dst = static_cast<uint8_t *>(savePool);
    for (int k = 0; k < pieces.count; ++k) {
        std::memcpy(dst, pieces.piece[k].p, pieces.piece[k].n);
        dst += pieces.piece[k].n;
    }
}

} // namespace

int ZQ_EXIF_rawPicFillExifNSave(m_picData *pic, uint32_t imgSaveType)
{
    if (checkPicture(pic, imgSaveType) != 0)
        return -1;
    bool toFile, toPool;
    if (!wantedOutputs(pic, imgSaveType, toFile, toPool))
        return -1;

    uint8_t *work = static_cast<uint8_t *>(std::malloc(EXIF_WORK_BUF_SIZE));
    if (!work) {
        lg_printf(LG_LOG_ERROR, "malloc error %s %d\n", __func__, __LINE__);
        return -1;
    }
    int dqt = -1;
    const int L = compose(pic, imgSaveType, work, &dqt);
    Pieces pieces;
    const bool laidOut = L > 0 &&
        ((imgSaveType & IMG_SAVE_JPEG) ? layoutReflectanceJpeg(pic, work, L, dqt, pieces)
                                       : layoutBandTiff(pic, work, L, pieces));
    int fd = -1;
    if (!laidOut || (toFile && (fd = commitToFile(pic, pieces)) < 0)) {
        std::free(work);
        return -1;
    }
    const size_t composed = pieces.total();
    int ret = 0;
    if (toPool) {
        // The destination is a pool block: the result goes in only when it fits that block.
        const memp_type owner = memp_owner(pic->savePool);
        if (owner == MEMP_MAX || composed > mempClasses[owner].size) {
            lg_printf(LG_LOG_ERROR, "photo metadata: %zu bytes do not fit the in-memory destination\n", composed);
            if (!toFile)
                ret = -1; // nothing asked for was made
        } else {
            copyToPool(pic->savePool, pieces);
            ret = int(composed);
        }
    }
    std::free(work);
    lg_printf(LG_LOG_DEBUG, "@savePic: %s ret:%d %d\n", toFile ? pic->fileName : "(memory)", fd, int(composed));
    return ret;
}
