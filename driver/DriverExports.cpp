// The bundle's entry point lands here with the driver factory; until then the library carries
// the audio-ring path alone.
#include "driver/ZelvorinIOHandler.h"
