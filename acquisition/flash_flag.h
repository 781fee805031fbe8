// The exposure (flash) flag: set from signal context when the trigger device reports a strobe,
// polled and cleared by the capture path.
#pragma once

void setFlashFlag(bool v);
bool getFlashFlag();
