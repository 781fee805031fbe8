// Flight-controller data subscription: topics asked for at a rate, their values handed to a
// callback on the core's reader task as they arrive. The topic records are the link's
// (sdk_commands.h), so both ends share one definition.
#pragma once

#include "sdk_commands.h"
#include "sdk_types.h"

#include <cstdint>

typedef enum {
    DJI_FC_SUBSCRIPTION_TOPIC_QUATERNION = SDK_TOPIC_QUATERNION,
    DJI_FC_SUBSCRIPTION_TOPIC_VELOCITY = SDK_TOPIC_VELOCITY,
    DJI_FC_SUBSCRIPTION_TOPIC_ALTITUDE_FUSED = SDK_TOPIC_ALTITUDE_FUSED,
    DJI_FC_SUBSCRIPTION_TOPIC_POSITION_FUSED = SDK_TOPIC_POSITION_FUSED,
    DJI_FC_SUBSCRIPTION_TOPIC_GPS_DATE = SDK_TOPIC_GPS_DATE,
    DJI_FC_SUBSCRIPTION_TOPIC_GPS_TIME = SDK_TOPIC_GPS_TIME,
    DJI_FC_SUBSCRIPTION_TOPIC_GPS_POSITION = SDK_TOPIC_GPS_POSITION,
    DJI_FC_SUBSCRIPTION_TOPIC_GPS_DETAILS = SDK_TOPIC_GPS_DETAILS,
    DJI_FC_SUBSCRIPTION_TOPIC_STATUS_FLIGHT = SDK_TOPIC_STATUS_FLIGHT,
} E_DjiFcSubscriptionTopic;

typedef enum {
    DJI_DATA_SUBSCRIPTION_TOPIC_1_HZ = 1,
    DJI_DATA_SUBSCRIPTION_TOPIC_5_HZ = 5,
    DJI_DATA_SUBSCRIPTION_TOPIC_10_HZ = 10,
    DJI_DATA_SUBSCRIPTION_TOPIC_50_HZ = 50,
    DJI_DATA_SUBSCRIPTION_TOPIC_100_HZ = 100,
    DJI_DATA_SUBSCRIPTION_TOPIC_200_HZ = 200,
    DJI_DATA_SUBSCRIPTION_TOPIC_400_HZ = 400,
} E_DjiDataSubscriptionTopicFreq;

typedef enum {
    DJI_FC_SUBSCRIPTION_FLIGHT_STATUS_STOPED = 0,
    DJI_FC_SUBSCRIPTION_FLIGHT_STATUS_ON_GROUND = 1,
    DJI_FC_SUBSCRIPTION_FLIGHT_STATUS_IN_AIR = 2,
} E_DjiFcSubscriptionFlightStatus;

typedef SdkQuaternion T_DjiFcSubscriptionQuaternion;
typedef SdkVelocity T_DjiFcSubscriptionVelocity;
typedef float T_DjiFcSubscriptionAltitudeFused; // m above sea level
typedef SdkPositionFused T_DjiFcSubscriptionPositionFused;
typedef uint32_t T_DjiFcSubscriptionGpsDate; // yyyymmdd
typedef uint32_t T_DjiFcSubscriptionGpsTime; // hhmmss
typedef SdkGpsPosition T_DjiFcSubscriptionGpsPosition;
typedef SdkGpsDetails T_DjiFcSubscriptionGpsDetails;
typedef uint8_t T_DjiFcSubscriptionFlightStatus; // E_DjiFcSubscriptionFlightStatus

// Runs on the core's reader task: it must return quickly and must not call the SDK's request
// functions (their answers arrive on that same task).
typedef T_DjiReturnCode (*DjiReceiveDataOfTopicCallback)(const uint8_t *data, uint16_t dataSize,
                                                         const T_DjiDataTimestamp *timestamp);

// 228 before DjiCore_Init.
T_DjiReturnCode DjiFcSubscription_Init();
// Unsubscribes every topic; 0 also when not initialised.
T_DjiReturnCode DjiFcSubscription_DeInit();
// 227 for an unknown topic or rate; 228 before Init; the aircraft's refusal or 224. Subscribing a
// topic again changes its rate and callback (which may be null: values are then only kept).
T_DjiReturnCode DjiFcSubscription_SubscribeTopic(E_DjiFcSubscriptionTopic topic,
                                                 E_DjiDataSubscriptionTopicFreq frequency,
                                                 DjiReceiveDataOfTopicCallback callback);
T_DjiReturnCode DjiFcSubscription_UnSubscribeTopic(E_DjiFcSubscriptionTopic topic);
// The last value received: 258 before any, 227 when `dataSizeOfTopic` differs from its size.
T_DjiReturnCode DjiFcSubscription_GetLatestValueOfTopic(E_DjiFcSubscriptionTopic topic, uint8_t *data,
                                                        uint32_t dataSizeOfTopic, T_DjiDataTimestamp *timestamp);
