// What the payload start-up tells other subsystems, kept in its own file because their headers
// name the aircraft types as the SDK's headers do.
#pragma once

// The aircraft type for the photo metadata.
void announceAircraftType(int aircraftType);
