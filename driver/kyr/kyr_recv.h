// Receive path: the calls the rest of the driver core makes, and the receive ring's pieces.
#pragma once

#include <platform/nt.h>

#include <cstdint>

struct kyr_softc;
struct kyr_buf;
struct kyr_desc;
struct kyr_desc_status;
struct ieee80211_node;
struct wbuf;

// Receive buffer status bits (kyr_buf::bf_status).
constexpr std::uint32_t KYR_RXBUF_PROCESSED = 0x1;  // its descriptor was consumed
constexpr std::uint32_t KYR_RXBUF_HELD = 0x2;       // the last consumed descriptor, still linked from
constexpr std::uint32_t KYR_RXBUF_FREE = 0x4;       // may be relinked (dropped, or its frame came back)

// Per-mode receive counters (kyr_softc::modestats[mode][...]).
enum : int {
  KYR_MODESTAT_RX_SHORT = 3,      // frames under 20 bytes
  KYR_MODESTAT_RX_RUNT = 4,       // network-monitor frames under 14 bytes
  KYR_MODESTAT_RX_CRC = 5,        // CRC errors
  KYR_MODESTAT_RX_MULTIDESC = 6,  // frames spread over descriptors
  KYR_MODESTAT_RX_ERR04 = 7,      // error bit 0x04
  KYR_MODESTAT_RX_PHY = 8,        // PHY errors
  KYR_MODESTAT_RX_PHYHIST = 9,    // 32 entries: PHY errors by code
};

constexpr std::uint32_t KYR_RXBUF_BASE = 3852;  // smallest receive buffer

ULONG kyr_calcrxfilter(kyr_softc* sc);
void kyr_opmode_init(kyr_softc* sc);
// 0, or the failure of the hardware layer's receive start.
NTSTATUS kyr_startrecv(kyr_softc* sc);
void kyr_stoprecv(kyr_softc* sc);
// Consumes every finished descriptor and drops its frame.
void kyr_rx_flush(kyr_softc* sc);
// Re-arms one buffer's descriptor and links it at the end of the hardware list (list lock held).
void kyr_rx_buf_link(kyr_softc* sc, kyr_buf* bf);
// Network-monitor hand-off with the frame's 64-bit TSF.
void kyr_rx_monitor_input(kyr_softc* sc, kyr_desc* ds, wbuf* wb);
// The node's receive averages (and the beacon average for beacons).
void kyr_rx_rssi_update(ieee80211_node* ni, const UCHAR* wh, LONG rssi);
// The new receive chain mask, or 0 when the frame gives no decision.
UCHAR kyr_rx_chain_detect(kyr_softc* sc, const kyr_desc* ds);
