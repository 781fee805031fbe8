// Flight-controller topics: subscriptions sent to the aircraft, pushes handed to the callbacks.
#include "sdk_fc_subscription.h"

#include "core_link.h"
#include "core_modules.h"
#include "sdk_core.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace {

// One topic's state: what was asked of the aircraft and the last value pushed for it, kept for
// GetLatestValueOfTopic.
struct TopicSlot {
    bool subscribed = false;
    uint16_t rateHz = 0;
    DjiReceiveDataOfTopicCallback callback = nullptr;
    bool haveValue = false;
    // A copy of the payload of the latest push, so its size is whatever the aircraft sent.
    std::vector<uint8_t> value;
    T_DjiDataTimestamp stamp {};
};

std::mutex lock; // the slots and `inited`
bool inited;
TopicSlot slots[SDK_TOPIC_COUNT];

void onPush(const SdkFrameView &f)
{
    SdkTopicPushHeader h {};
    // Frames too short for the header or with an unknown topic are dropped; sdkTopicValid also
    // keeps `h.topic` inside `slots`.
    if (f.header.cmdId != SDK_TOPIC_PUSH || !sdkGet(f.payload, 0, h) || !sdkTopicValid(h.topic))
        return;
    const uint8_t *data = f.payload.data() + sizeof h;
    const auto size = static_cast<uint16_t>(f.payload.size() - sizeof h);
    T_DjiDataTimestamp stamp {h.timestampMs, h.timestampUs};
    DjiReceiveDataOfTopicCallback cb;
    {
        std::lock_guard<std::mutex> g(lock);
        TopicSlot &s = slots[h.topic];
        if (!inited || !s.subscribed)
            return;
        // The cached value is stored even when the slot has no callback, so a topic subscribed
        // with a null callback can still be polled.
        s.value.assign(data, data + size);
        s.haveValue = true;
        s.stamp = stamp;
        cb = s.callback;
    }
    // Called outside the lock with the frame's own bytes and a local timestamp, both valid only
    // during the call.
    if (cb)
        cb(data, size, &stamp);
}

} // namespace

T_DjiReturnCode DjiFcSubscription_Init()
{
    if (!DjiCore_IsStarted())
        return DJI_ERROR_SYSTEM_MODULE_CODE_NONSUPPORT_IN_CURRENT_STATE;
    {
        std::lock_guard<std::mutex> g(lock);
        inited = true;
    }
    coreLink().setPushHandler(SDK_SET_SUBSCRIBE, onPush);
    return 0;
}

T_DjiReturnCode DjiFcSubscription_SubscribeTopic(E_DjiFcSubscriptionTopic topic,
                                                 E_DjiDataSubscriptionTopicFreq frequency,
                                                 DjiReceiveDataOfTopicCallback callback)
{
    if (!sdkTopicValid(topic) || !sdkTopicRateValid(static_cast<uint16_t>(frequency)))
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    {
        std::lock_guard<std::mutex> g(lock);
        if (!inited)
            return DJI_ERROR_SYSTEM_MODULE_CODE_NONSUPPORT_IN_CURRENT_STATE;
        // Ready before the aircraft's first push can arrive.
        TopicSlot &s = slots[topic];
        s.subscribed = true;
        s.rateHz = static_cast<uint16_t>(frequency);
        // Subscribing again to a subscribed topic replaces its rate and callback but keeps the
        // cached value.
        s.callback = callback;
    }
    SdkSubscribe req {static_cast<uint8_t>(topic), static_cast<uint16_t>(frequency)};
    std::vector<uint8_t> payload;
    sdkPut(payload, req);
    uint64_t rc = coreLink().request(SDK_SET_SUBSCRIBE, SDK_SUBSCRIBE_TOPIC, payload);
    // On failure the whole slot is wiped, including any value that arrived while the request
    // waited, so the topic reads as never subscribed.
    if (rc != 0) {
        std::lock_guard<std::mutex> g(lock);
        slots[topic] = TopicSlot {};
    }
    return rc;
}

T_DjiReturnCode DjiFcSubscription_UnSubscribeTopic(E_DjiFcSubscriptionTopic topic)
{
    if (!sdkTopicValid(topic))
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    {
        std::lock_guard<std::mutex> g(lock);
        if (!inited)
            return DJI_ERROR_SYSTEM_MODULE_CODE_NONSUPPORT_IN_CURRENT_STATE;
        // Cleared before asking the aircraft, so pushes still in flight are dropped; the slot
        // stays cleared even when the request fails.
        slots[topic] = TopicSlot {};
    }
    SdkUnsubscribe req {static_cast<uint8_t>(topic)};
    std::vector<uint8_t> payload;
    sdkPut(payload, req);
    return coreLink().request(SDK_SET_SUBSCRIBE, SDK_UNSUBSCRIBE_TOPIC, payload);
}

T_DjiReturnCode DjiFcSubscription_DeInit()
{
    // Topics are gathered under the lock and unsubscribed after it is released, because each
    // unsubscribe takes the lock itself and waits for an ack; their results are ignored.
    std::vector<uint8_t> topics;
    {
        std::lock_guard<std::mutex> g(lock);
        if (!inited)
            return 0;
        for (uint8_t t = 0; t < SDK_TOPIC_COUNT; ++t)
            if (slots[t].subscribed)
                topics.push_back(t);
    }
    for (uint8_t t : topics)
        DjiFcSubscription_UnSubscribeTopic(static_cast<E_DjiFcSubscriptionTopic>(t));
    coreLink().setPushHandler(SDK_SET_SUBSCRIBE, nullptr);
    fcSubscriptionReset();
    return 0;
}

T_DjiReturnCode DjiFcSubscription_GetLatestValueOfTopic(E_DjiFcSubscriptionTopic topic, uint8_t *data,
                                                        uint32_t dataSizeOfTopic, T_DjiDataTimestamp *timestamp)
{
    if (!sdkTopicValid(topic) || !data)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(lock);
    const TopicSlot &s = slots[topic];
    if (!s.haveValue)
        return DJI_ERROR_SYSTEM_MODULE_CODE_NOT_FOUND;
    // The caller's buffer must match the stored size exactly; a smaller or larger size is refused
    // rather than truncated.
    if (s.value.size() != dataSizeOfTopic)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    std::memcpy(data, s.value.data(), s.value.size());
    if (timestamp)
        *timestamp = s.stamp;
    return 0;
}

// Reached from DeInit and from the core's stop; clearing the slots makes GetLatestValueOfTopic
// answer NOT_FOUND afterwards.
void fcSubscriptionReset()
{
    std::lock_guard<std::mutex> g(lock);
    inited = false;
    for (auto &s : slots)
        s = TopicSlot {};
}
