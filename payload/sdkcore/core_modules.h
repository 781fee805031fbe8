// What the core's start and stop need of its modules: forgetting their state when the core stops.
#pragma once

void fcSubscriptionReset();
void lowSpeedChannelReset();
void timeSyncReset();
void positioningReset();
void mopChannelReset();
void cameraReset();
