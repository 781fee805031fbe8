// The payload start-up's announcements to the photo metadata.
#include "psdk_links.h"

#include "photo_metadata.h"

void announceAircraftType(int aircraftType) { setPhotoAircraftType(aircraftType); }
