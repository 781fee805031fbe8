// Image transmission: a thread that walks the picture folders on the card in capture order while
// transmission is on and a controller is connected, reads each band file under the storage lock
// and queues it on the command channel's file transfer. Where it stands is kept in the four
// transmission tags of the settings database. A capture's tags are stored once its files have
// been handed over, so a restart neither resends finished captures nor skips queued ones.
#pragma once

#include "api_protocol.h"
#include "file_transfer.h"

#include <atomic>
#include <cstdint>

// The production channel, while the production server runs (files go there when the start mode
// is not the application's).
extern std::atomic<ApiProtocolHandle *> productApiHandle;

constexpr const char *TRANSMIT_CARD_DIR = "/run/media/mmcblk0p1/";

// sendImageFile's results.
constexpr int IMAGE_SEND_OK = 0;
constexpr int IMAGE_SEND_NO_POOL = -1;   // no pool block (or no channel): try again in 1 s
constexpr int IMAGE_SEND_NO_FILE = -2;   // the file cannot be opened
constexpr int IMAGE_SEND_PAUSED = -3;    // the card is being cleared
constexpr int IMAGE_SEND_TOO_LARGE = -4; // larger than a transmission block: never sent

// The four tags in their stored order.
enum TransmitTagIndex { TAG_SET_NUM = 0, TAG_SET_IMAGE = 1, TAG_REF_NUM = 2, TAG_REF_IMAGE = 3 };
extern uint32_t transmitTag[4];

// Loads the tags into transmitTag; 0, or -1 when the database cannot be opened.
int readTransmitTag();
// Stores folder and image under the raw keys (type 0) or the reflectance keys; 0 or -1.
int writeTransmitTag(uint32_t folder, uint32_t image, uint8_t type);

// Counting through the command server: picture sets on the card (-1 when the command fails),
// captures, grey-board sets and reflectance captures in one folder.
int getImageFolderNum();
int getTifImageNum(const char *dir);
int getGreyImageNum(const char *dir);
int getRefImageNum(const char *dir);

// Reads one picture file and queues it on the command channel (type: 0 raw, 1 reflectance).
int sendImageFile(const char *path, uint8_t type);

// The thread, from start-up to shutdown.
void startImageTransmitThread();
void stopImageTransmitThread();

// One pass of the thread's loop, for tests: what the thread does every 2 s.
void imageTransmitPass(const StopToken &stop);
// Forgets the in-memory progress (the grey-board mark, the queue's place) and takes the file
// transfer's reports, as a start does.
void resetImageTransmit();
