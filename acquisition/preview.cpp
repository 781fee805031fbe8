// The preview thread, the H.264 encoder thread with its GStreamer pipeline, and the ring of
// encoded files.
#include "preview.h"

#include "capture.h"
#include "frame_boxes.h"
#include "frame_set.h"
#include "log.h"
#include "rootpath.h"
#include "service_thread.h"

#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>

#ifndef ZQ_H264_ENCODER_ELEMENT
#define ZQ_H264_ENCODER_ELEMENT "x264enc"
#endif

namespace {

// The bus is asked again this often, so that a stop is seen while a picture is encoded.
constexpr GstClockTime BUS_POLL = 50 * GST_MSECOND;
constexpr guint PUSH_BLOCK_BYTES = 524288;
// The raw picture buffer: two bytes a pixel at 1440 x 1080, more than the NV12 picture needs.
constexpr std::size_t FILE_BUF_BYTES = 3110400;
constexpr std::size_t LUMA_BYTES = static_cast<std::size_t>(PREVIEW_PICTURE_WIDTH) * PREVIEW_PICTURE_HEIGHT;
constexpr int NV12_FORMAT = 23; // GST_VIDEO_FORMAT_NV12, without pulling in the video library
constexpr uint8_t NEUTRAL_CHROMA = 0x80;

struct EncoderSetting {
    const char *property;
    const char *value;
};

// The encoder element and its settings, chosen at build time. The board's hardware encoder makes
// every picture a key frame at High profile, level 5.1, 16000 kbit/s. The PC's software encoder
// is told the same: one key frame per picture, the same rate, the fastest preset with CABAC and
// 8x8 transforms kept (otherwise it falls back to Constrained Baseline); profile, level and
// byte-stream framing are asked for in caps after it.
// Every file must stay under the 524,288 bytes the payload camera's sender takes. The software
// encoder caps a picture at its rate buffer (250 ms at 16000 kbit/s: 500 kB), but never makes that
// buffer smaller than one picture's share of the bitrate (2 MB at one picture a second), so its
// stream is declared at four pictures a second, close to the ground capture's one per 300 ms.
#ifdef ZQ_H264_ENCODER_DUCATI
constexpr EncoderSetting ENCODER_SETTINGS[] = {
    {"inter-interval", "1"}, {"level", "51"}, {"profile", "100"}, {"bitrate", "16000"}};
constexpr const char *ENCODER_OUTPUT_CAPS = nullptr;
constexpr int PICTURES_PER_SECOND = 1;
#else
constexpr EncoderSetting ENCODER_SETTINGS[] = {
    {"key-int-max", "1"}, {"bitrate", "16000"}, {"speed-preset", "ultrafast"}, {"tune", "zerolatency"},
    {"dct8x8", "true"},   {"cabac", "true"},    {"vbv-buf-capacity", "250"},
};
constexpr const char *ENCODER_OUTPUT_CAPS =
    "video/x-h264,profile=high,level=(string)5.1,stream-format=byte-stream,alignment=au";
constexpr int PICTURES_PER_SECOND = 4;
#endif

struct gstResInfo {
    GstElement *pipeline = nullptr;
    GstElement *source = nullptr;
    GstElement *parse = nullptr;
    GstElement *encoder = nullptr;
    GstElement *capsfilter1 = nullptr;
    GstElement *outputCaps = nullptr; // after the encoder, where the encoder needs it
    GstElement *sink = nullptr;
    GstCaps *encodeCaps = nullptr;
    GstBus *bus = nullptr;
    uint8_t *fileBuf = nullptr;
    int fileSeek = 0;
    int fileTotal = 0; // 0: the encoder is ready for a picture
    int gstSem = -1;   // eventfd in semaphore mode: one count per picture handed over
};

// The preview thread fills fileBuf and sets fileTotal, the encoder thread clears it, GStreamer's
// streaming thread reads fileBuf and moves fileSeek: all under this lock.
std::mutex gstInfoLock;
gstResInfo gstInfo;

struct gstRingBufInfo {
    char patch[GST_RING_SLOTS][256] {};
    int wirte_position = 0;
    int read_position = 0;
    std::mutex lock;
};
gstRingBufInfo gstRingBuf;

std::atomic<uint32_t> previewTicker {0};
std::atomic<uint8_t> previewTickFlag {0};

// The frame layout shared by plain framing and by the preview's conversion: `fillRow(row, out)`
// writes the w bytes of source row `row`; everything around the image is zeroed.
template <typename FillRow> void frameRows(int w, int h, uint8_t *dst, int W, int H, FillRow fillRow)
{
    const int border = (H - h) / 2;
    const bool borders = H - h > 1;
    const std::size_t rowBytes = static_cast<std::size_t>(W);
    uint8_t *out = dst;
    if (borders) {
        std::memset(out, 0, static_cast<std::size_t>(border) * rowBytes);
        out += static_cast<std::size_t>(border) * rowBytes;
    }
    for (int y = 0; y < h; ++y, out += rowBytes) {
        fillRow(y, out);
        if (W != w)
            std::memset(out + w, 0, static_cast<std::size_t>(W - w));
    }
    if (borders)
        std::memset(out, 0, static_cast<std::size_t>(border) * rowBytes);
}

void dataPuskHook(GstElement *src, guint length, gpointer)
{
    if (length == 0 || length == static_cast<guint>(-1))
        length = PUSH_BLOCK_BYTES;
    GstBuffer *buf = nullptr;
    bool end = false;
    {
        std::lock_guard<std::mutex> guard(gstInfoLock);
        const int remaining = gstInfo.fileTotal - gstInfo.fileSeek;
        if (remaining < 0 || !gstInfo.fileBuf) {
            end = true;
        } else {
            const guint push = std::min(length, static_cast<guint>(remaining));
            end = static_cast<guint>(remaining) < length;
            if (push > 0) {
                buf = gst_buffer_new_allocate(nullptr, push, nullptr);
                GST_BUFFER_OFFSET(buf) = static_cast<guint64>(gstInfo.fileSeek);
                GST_BUFFER_OFFSET_END(buf) = static_cast<guint64>(gstInfo.fileSeek) + push;
                gst_buffer_fill(buf, 0, gstInfo.fileBuf + gstInfo.fileSeek, push);
                gstInfo.fileSeek += static_cast<int>(push);
            }
        }
    }
    GstFlowReturn ret = GST_FLOW_OK;
    if (buf) {
        g_signal_emit_by_name(src, "push-buffer", buf, &ret);
        gst_buffer_unref(buf);
    }
    if (end)
        g_signal_emit_by_name(src, "end-of-stream", &ret);
}

GstElement *makeElement(const char *factory, const char *name)
{
    GstElement *e = gst_element_factory_make(factory, name);
    if (!e)
        lg_printf(LG_LOG_ERROR, "gstreamer element %s (%s) not available\n", factory, name);
    return e;
}

void applyEncoderSettings(GstElement *encoder)
{
    GObjectClass *klass = G_OBJECT_GET_CLASS(encoder);
    for (const EncoderSetting &s : ENCODER_SETTINGS) {
        if (g_object_class_find_property(klass, s.property))
            gst_util_set_object_arg(G_OBJECT(encoder), s.property, s.value);
        else
            lg_printf(LG_LOG_ERROR, "%s has no property %s\n", ZQ_H264_ENCODER_ELEMENT, s.property);
    }
}

// Only the encoder thread touches the elements; the fields the other threads share are left alone.
void forgetElements(gstResInfo &g)
{
    g.pipeline = g.source = g.parse = g.encoder = g.capsfilter1 = g.outputCaps = g.sink = nullptr;
}

// Pipeline set-up: every element made and linked, the raw picture buffer allocated. 0, or -1 with
// nothing left behind.
int gstEncodeInit()
{
    std::printf("***gstreamer_main***\n");
    gstResInfo &g = gstInfo;
    g.pipeline = gst_pipeline_new("pipeline");
    g.source = makeElement("appsrc", "source");
    g.parse = makeElement("videoparse", "parser");
    g.capsfilter1 = makeElement("capsfilter", "capsfilter1");
    g.encoder = makeElement(ZQ_H264_ENCODER_ELEMENT, "video-encoder");
    g.outputCaps = ENCODER_OUTPUT_CAPS ? makeElement("capsfilter", "capsfilter2") : nullptr;
    g.sink = makeElement("filesink", "sink");
    GstElement *made[] = {g.source, g.parse, g.capsfilter1, g.encoder, g.sink};
    bool missing = !g.pipeline || (ENCODER_OUTPUT_CAPS && !g.outputCaps);
    for (GstElement *e : made)
        missing = missing || !e;
    if (missing) {
        std::printf("gstreamer_main error\n");
        GstElement *all[] = {g.source, g.parse, g.capsfilter1, g.encoder, g.outputCaps, g.sink};
        for (GstElement *e : all)
            if (e)
                gst_object_unref(gst_object_ref_sink(e));
        if (g.pipeline)
            gst_object_unref(g.pipeline);
        forgetElements(g);
        return -1;
    }

    gst_bin_add_many(GST_BIN(g.pipeline), g.source, g.parse, g.capsfilter1, g.encoder, g.sink, nullptr);
    bool linked;
    if (g.outputCaps) {
        gst_bin_add(GST_BIN(g.pipeline), g.outputCaps);
        linked = gst_element_link_many(g.source, g.parse, g.capsfilter1, g.encoder, g.outputCaps, g.sink, nullptr);
    } else {
        linked = gst_element_link_many(g.source, g.parse, g.capsfilter1, g.encoder, g.sink, nullptr);
    }
    if (!linked) {
        std::printf("gstreamer_main error\n");
        gst_object_unref(g.pipeline);
        forgetElements(g);
        return -1;
    }

    g_object_set(g.source, "blocksize", static_cast<gulong>(PUSH_BLOCK_BYTES), nullptr);
    g_signal_connect(g.source, "need-data", G_CALLBACK(dataPuskHook), &gstInfo);
    g_object_set(g.parse, "width", PREVIEW_PICTURE_WIDTH, "height", PREVIEW_PICTURE_HEIGHT, "format", NV12_FORMAT,
                 "framerate", PICTURES_PER_SECOND, 1, nullptr);
    g.encodeCaps = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, PREVIEW_PICTURE_WIDTH, "height", G_TYPE_INT,
                                       PREVIEW_PICTURE_HEIGHT, nullptr);
    g_object_set(g.capsfilter1, "caps", g.encodeCaps, nullptr);
    applyEncoderSettings(g.encoder);
    if (g.outputCaps) {
        GstCaps *caps = gst_caps_from_string(ENCODER_OUTPUT_CAPS);
        g_object_set(g.outputCaps, "caps", caps, nullptr);
        gst_caps_unref(caps);
    }
    g_object_set(g.sink, "location", gstRingBuf.patch[0], nullptr);
    g.bus = gst_element_get_bus(g.pipeline);

    std::lock_guard<std::mutex> guard(gstInfoLock);
    g.fileBuf = new uint8_t[FILE_BUF_BYTES];
    std::memset(g.fileBuf, 0, LUMA_BYTES);
    std::memset(g.fileBuf + LUMA_BYTES, NEUTRAL_CHROMA, PREVIEW_PICTURE_BYTES - LUMA_BYTES);
    g.fileSeek = g.fileTotal = 0;
    return 0;
}

void gstEncodeDeinit()
{
    gstResInfo &g = gstInfo;
    if (g.pipeline) {
        gst_element_set_state(g.pipeline, GST_STATE_NULL);
        gst_object_unref(g.bus);
        gst_object_unref(g.pipeline);
        gst_caps_unref(g.encodeCaps);
    }
    std::lock_guard<std::mutex> guard(gstInfoLock);
    delete[] g.fileBuf;
    const int sem = g.gstSem;
    g = gstResInfo {};
    if (sem >= 0)
        ::close(sem);
}

// Waits for the picture's end of stream or an error; nullptr once `stop` is requested.
GstMessage *waitPipelineEnd(const StopToken &stop)
{
    for (;;) {
        GstMessage *msg = gst_bus_timed_pop_filtered(gstInfo.bus, BUS_POLL,
                                                     static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
        if (msg || stop.stopRequested())
            return msg;
    }
}

int gstEncodePlay(const StopToken &stop)
{
    {
        std::lock_guard<std::mutex> guard(gstInfoLock);
        if (gstInfo.fileTotal == 0 || !gstInfo.pipeline)
            return -1;
    }
    if (gst_element_set_state(gstInfo.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        std::printf("error :%s %d\n", "gst_element_set_state", __LINE__);
        gst_element_set_state(gstInfo.pipeline, GST_STATE_NULL);
        return -2;
    }
    GstMessage *msg = waitPipelineEnd(stop);
    if (!msg) { // stopped: the picture is not finished
        gst_element_set_state(gstInfo.pipeline, GST_STATE_NULL);
        return -3;
    }
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS) {
        // The file is closed before the ring hands it out, and only then is the next picture
        // taken: an idle encoder means the last picture's file is finished.
        gst_element_set_state(gstInfo.pipeline, GST_STATE_NULL);
        upRingBuffWrite();
        g_object_set(gstInfo.sink, "location", gstRingBuf.patch[getRingBuffWrite()], nullptr);
        std::lock_guard<std::mutex> guard(gstInfoLock);
        gstInfo.fileTotal = gstInfo.fileSeek = 0;
    } else {
        GError *err = nullptr;
        gchar *debug = nullptr;
        gst_message_parse_error(msg, &err, &debug);
        std::printf("error :%s %d\n", "gst_bus_timed_pop_filtered", __LINE__);
        lg_printf(LG_LOG_ERROR, "preview encoder: %s (%s)\n", err ? err->message : "?", debug ? debug : "");
        g_clear_error(&err);
        g_free(debug);
        // The picture stays pending, so no later one is taken; the file is let go.
        gst_element_set_state(gstInfo.pipeline, GST_STATE_NULL);
    }
    gst_message_unref(msg);
    return 0;
}

void initRing()
{
    std::lock_guard<std::mutex> guard(gstRingBuf.lock);
    const std::string dir = boardPath(GST_RING_DIR);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        lg_printf(LG_LOG_ERROR, "preview: cannot make %s: %s\n", dir.c_str(), ec.message().c_str());
    for (int i = 0; i < GST_RING_SLOTS; ++i)
        std::snprintf(gstRingBuf.patch[i], sizeof gstRingBuf.patch[i], "%sPSDK_%02d.h264", dir.c_str(), i);
    gstRingBuf.wirte_position = gstRingBuf.read_position = 0;
}

void GstEncoderThread(const StopToken &stop)
{
    GError *err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
        lg_printf(LG_LOG_ERROR, "preview encoder: gstreamer: %s\n", err ? err->message : "?");
        g_clear_error(&err);
        return;
    }
    const int sem = ::eventfd(1, EFD_SEMAPHORE | EFD_CLOEXEC);
    if (sem < 0) {
        lg_printf(LG_LOG_ERROR, "preview encoder: eventfd: %s\n", std::strerror(errno));
        return;
    }
    initRing();
    int built;
    {
        std::lock_guard<std::mutex> ring(gstRingBuf.lock);
        built = gstEncodeInit();
    }
    {
        std::lock_guard<std::mutex> guard(gstInfoLock);
        gstInfo.gstSem = sem;
    }
    if (built != 0)
        lg_printf(LG_LOG_ERROR, "preview encoder: no pipeline, the preview stays off\n");
    for (;;) {
        if (stop.waitReadable(sem, -1) != 1)
            break;
        uint64_t count = 0;
        if (::read(sem, &count, sizeof count) != static_cast<ssize_t>(sizeof count))
            continue;
        gstEncodePlay(stop);
    }
    gstEncodeDeinit();
}

ServiceThread &encoderService()
{
    static ServiceThread *service = new ServiceThread; // never destroyed: threads may outlive main
    return *service;
}

void imagePreviewThread(const StopToken &stop)
{
    // Frames not yet handled go back to the pool at the stop.
    serveFrameBox(&previewThreadMsgBoxHandle, stop, [](MsgBoxMsgInfo &msg) {
        setWritePreviewImageFlag(true); // the dispatcher skips the preview meanwhile
        // Converted straight from its pool block, which goes back as soon as the picture is made.
        if (msg.msg_type == PREVIEW_IMAGE_SAVE && msg.savePreviewMem)
            gstEncodePlayRaw(msg.savePreviewMem, static_cast<int>(PREVIEW_FRAME_BYTES));
        FrameSet(msg).releaseMessage();
        setWritePreviewImageFlag(false);
        const uint32_t ticks = previewTicker.fetch_add(1) + 1;
        previewTickFlag = static_cast<uint8_t>(ticks & 1);
    });
}

ServiceThread &previewService()
{
    static ServiceThread *service = new ServiceThread; // never destroyed: threads may outlive main
    return *service;
}

} // namespace

#if defined(__SANITIZE_ADDRESS__)
// GLib sets up its quark table while its library initialises and, once GStreamer's types make it
// grow, leaves the old table behind on purpose (other threads may still be reading it). That one
// allocation, made inside a shared library's initialiser, is not reported as a leak; telling it
// apart needs full unwinding through GLib, which is built without frame pointers.
extern "C" const char *__lsan_default_suppressions() { return "leak:_dl_init\n"; }
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif

void previewTo8bit(const uint8_t *src, uint8_t *dst, int samples)
{
    for (int i = 0; i < samples; ++i)
        dst[i] = src[2 * i + 1];
}

void PicBorderFill(const uint8_t *src, int w, int h, uint8_t *dst, int W, int H)
{
    frameRows(w, h, dst, W, H, [&](int y, uint8_t *out) {
        std::memcpy(out, src + static_cast<std::size_t>(y) * static_cast<std::size_t>(w), static_cast<std::size_t>(w));
    });
}

void previewFrameToLuma(const uint8_t *frame, uint8_t *luma)
{
    const std::size_t rowBytes = static_cast<std::size_t>(PREVIEW_WIDTH) * 2;
    frameRows(PREVIEW_WIDTH, PREVIEW_HEIGHT, luma, PREVIEW_PICTURE_WIDTH, PREVIEW_PICTURE_HEIGHT,
              [&](int y, uint8_t *out) {
                  previewTo8bit(frame + static_cast<std::size_t>(y) * rowBytes, out, PREVIEW_WIDTH);
              });
}

int gstEncodePlayRaw(void *src, int encLen)
{
    std::lock_guard<std::mutex> guard(gstInfoLock);
    if (gstInfo.fileTotal != 0 || !gstInfo.fileBuf || gstInfo.gstSem < 0)
        return -1;
    if (encLen != static_cast<int>(PREVIEW_FRAME_BYTES)) {
        std::printf("**gstEncodePlayRaw -1 len:%d**\n", encLen);
        return -1;
    }
    previewFrameToLuma(static_cast<const uint8_t *>(src), gstInfo.fileBuf);
    gstInfo.fileSeek = 0;
    gstInfo.fileTotal = static_cast<int>(PREVIEW_PICTURE_BYTES);
    const uint64_t one = 1;
    if (::write(gstInfo.gstSem, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
        gstInfo.fileTotal = 0; // the encoder would never learn of it
        return -1;
    }
    return 0;
}

bool gstEncoderReady()
{
    std::lock_guard<std::mutex> guard(gstInfoLock);
    return gstInfo.fileBuf && gstInfo.gstSem >= 0;
}

bool gstEncoderBusy()
{
    std::lock_guard<std::mutex> guard(gstInfoLock);
    return gstInfo.fileTotal != 0;
}

int startGstEncoderThread()
{
    return startServiceThread(encoderService(), "GstEncoderThread", GstEncoderThread, __func__, __LINE__) ? 0 : -1;
}

void stopGstEncoderThread() { encoderService().stop(); }

int startPreviewThread()
{
    // The box is made with the frame path's; a preview started on its own makes it here.
    if (checkMsgBoxReady(&previewThreadMsgBoxHandle) != 1)
        createFramePathBoxes();
    openFrameBox(&previewThreadMsgBoxHandle); // frames are posted from now on
    if (!startServiceThread(previewService(), "imagePreviewThread", imagePreviewThread, __func__, __LINE__)) {
        closeFrameBox(&previewThreadMsgBoxHandle);
        return -1;
    }
    return 0;
}

void stopPreviewThread() { previewService().stop(); }

int postRawToPreview(MsgBoxMsgInfo *msg)
{
    MsgBoxMsgInfo copy = *msg;
    copy.msg_type = PREVIEW_IMAGE_SAVE;
    return postFrameBox(&previewThreadMsgBoxHandle, &copy) == static_cast<int>(sizeof copy) ? 0 : -1;
}

uint8_t getPreviewTickFlag() { return previewTickFlag.load(); }

const char *getGstEncoderPic()
{
    std::lock_guard<std::mutex> guard(gstRingBuf.lock);
    if (gstRingBuf.wirte_position == gstRingBuf.read_position)
        return nullptr;
    return gstRingBuf.patch[gstRingBuf.read_position];
}

void upRingBuff()
{
    std::lock_guard<std::mutex> guard(gstRingBuf.lock);
    gstRingBuf.read_position = (gstRingBuf.read_position + 1) % GST_RING_SLOTS;
}

int getRingBuffWrite()
{
    std::lock_guard<std::mutex> guard(gstRingBuf.lock);
    return gstRingBuf.wirte_position;
}

void upRingBuffWrite()
{
    std::lock_guard<std::mutex> guard(gstRingBuf.lock);
    const int next = (gstRingBuf.wirte_position + 1) % GST_RING_SLOTS;
    if (next != gstRingBuf.read_position)
        gstRingBuf.wirte_position = next;
}

int getRingBuffRead()
{
    std::lock_guard<std::mutex> guard(gstRingBuf.lock);
    return gstRingBuf.wirte_position != gstRingBuf.read_position ? gstRingBuf.read_position : -1;
}
