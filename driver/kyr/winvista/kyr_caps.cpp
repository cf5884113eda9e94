// Cipher support the station consults: every one of the four is done by this driver, in the
// chips' key cache or in software.
#include "kyr/winvista/kyr_hw.h"

BOOLEAN kyr_wep40_supported(kyr_softc*) { return TRUE; }
BOOLEAN kyr_wep104_supported(kyr_softc*) { return TRUE; }
BOOLEAN kyr_tkip_supported(kyr_softc*) { return TRUE; }
BOOLEAN kyr_ccmp_supported(kyr_softc*) { return TRUE; }
