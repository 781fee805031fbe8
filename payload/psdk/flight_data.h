// Flight data from the flight controller: the nine topic subscriptions and their callbacks, which
// convert each value into the units of the photo metadata and write it into the sensor cache
// under its lock; the flight status for the capture arbitration.
#pragma once

#include "sdk_types.h"

#include <cstdint>

// Initialises the subscription module, subscribes the nine topics in order and starts
// "user_subscription_task". 0, or 255 at the first failure (later topics are not subscribed).
T_DjiReturnCode DjiTest_FcSubscriptionInit();

// The flight status of the last one-byte status message (DJI_FC_SUBSCRIPTION_FLIGHT_STATUS_*;
// stopped until one arrives).
uint8_t getFlightStatus();

// The callbacks, each returning 0 (public so their conversions can be tested without a link).
T_DjiReturnCode receiveQuaternion(const uint8_t *data, uint16_t size, const T_DjiDataTimestamp *timestamp);
T_DjiReturnCode receiveVelocity(const uint8_t *data, uint16_t size, const T_DjiDataTimestamp *timestamp);
T_DjiReturnCode receiveAltitudeFused(const uint8_t *data, uint16_t size, const T_DjiDataTimestamp *timestamp);
T_DjiReturnCode receiveGpsDate(const uint8_t *data, uint16_t size, const T_DjiDataTimestamp *timestamp);
T_DjiReturnCode receiveGpsTime(const uint8_t *data, uint16_t size, const T_DjiDataTimestamp *timestamp);
T_DjiReturnCode receiveFlightStatus(const uint8_t *data, uint16_t size, const T_DjiDataTimestamp *timestamp);
T_DjiReturnCode receivePositionFused(const uint8_t *data, uint16_t size, const T_DjiDataTimestamp *timestamp);
T_DjiReturnCode receiveGpsPosition(const uint8_t *data, uint16_t size, const T_DjiDataTimestamp *timestamp);
T_DjiReturnCode receiveGpsDetails(const uint8_t *data, uint16_t size, const T_DjiDataTimestamp *timestamp);

// Degrees as the cache's degree, minute and second fields: whole degrees truncated toward zero,
// minutes of the remainder, their whole part, seconds of what is left.
struct DegreeParts {
    int degree;
    double minute;
    int iminute;
    double second;
};
DegreeParts splitDegrees(double degrees);

// The process-wide state of this module back to its start: flight status stopped, no altitude
// reference yet (the task of a later start takes a new one). For tests and the payload's stop.
void resetFlightData();
