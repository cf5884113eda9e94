// The hardware layer's device object: public header, 138 operation slots, the noise hook and
// the private area the common code and the chip layers share.
#pragma once

#include <platform/nt.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "kyr_hal/kyr_hal_api.h"

struct kyr_softc;
struct kyrusb_softc;
struct kyr_desc;
struct kyr_beacon_state;
struct kyr_hal_rate_series;
struct kyr_hal_mib_stats;

#define KYR_HAL_MAGIC 0x19541014u
#define KYR_HAL_ABI_VERSION 0x05071100u

#define KYR_HAL_DEVID_KV3301 0x3301
#define KYR_HAL_DEVID_KV3302 0x3302
#define KYR_HAL_DEVID_KV3303 0x3303

typedef ULONG HAL_BOOL;
typedef ULONG HAL_STATUS;

// HAL status codes.
enum : HAL_STATUS {
  HAL_OK = 0,
  HAL_ENOMEM = 2,
  HAL_EIO = 3,          // chip did not come up
  HAL_EEBADSUM = 8,     // EEPROM or capability set-up failed
  HAL_EINVAL = 12,      // undefined capability type
  HAL_ENOTSUPP = 13,    // not supported; also an unknown device code
  HAL_EINPROGRESS = 15, // descriptor not yet done
};

// Channel flags.
enum : ULONG {
  KYR_CHAN_TURBO = 0x10,
  KYR_CHAN_CCK = 0x20,
  KYR_CHAN_OFDM = 0x40,
  KYR_CHAN_2GHZ = 0x80,
  KYR_CHAN_5GHZ = 0x100,
  KYR_CHAN_PASSIVE = 0x200,
  KYR_CHAN_XR = 0x800,
  KYR_CHAN_STURBO = 0x2000,
  KYR_CHAN_HALF = 0x4000,
  KYR_CHAN_QUARTER = 0x8000,
  KYR_CHAN_HT20 = 0x10000,
  KYR_CHAN_HT40PLUS = 0x20000,
  KYR_CHAN_HT40MINUS = 0x40000,
  KYR_CHAN_DISTINCT_MASK = 0x7c1f0,  // bits that tell channels of one frequency apart
};

// Private channel flags.
enum : UCHAR {
  KYR_CHAN_PRIV_DFS = 0x02,
  KYR_CHAN_PRIV_DOMAIN40 = 0x04,
  KYR_CHAN_PRIV_DFS2 = 0x08,
};

// HAL channel record (public form).
struct kyr_hal_channel {
  std::uint16_t channel;  // MHz
  std::uint32_t channelFlags;
  std::uint8_t privFlags;
  std::int8_t maxRegTxPower;
  std::int8_t maxTxPower;  // half dB
  std::int8_t minTxPower;  // half dB
};

// The HAL's own channel record in the object's list.
struct kyr_hal_channel_int {
  std::uint16_t channel;
  std::uint32_t channelFlags;
  std::uint8_t privFlags;
  std::int8_t maxRegTxPower;
  std::int8_t maxTxPower;
  std::int8_t minTxPower;
  std::uint8_t antennaMax;
  std::uint32_t regDmnFlags;
  std::uint32_t conformanceTestLimit;
};

#define KYR_HAL_MAX_CHANNELS 128

// Key value handed to the chips' key cache.
struct kyr_hal_keyval {
  std::uint8_t kv_type;  // 0 WEP, 1 AES-OCB, 2 AES-CCM, 3 CKIP, 4 TKIP, 5 clear
  std::uint8_t kv_pad;
  std::uint16_t kv_len;
  std::uint8_t kv_val[16];
  std::uint8_t kv_mic[8];
};
static_assert(sizeof(kyr_hal_keyval) == 28);

// Transmit-queue types.
enum : ULONG {
  KYR_TXQ_INACTIVE = 0,
  KYR_TXQ_DATA = 1,
  KYR_TXQ_BEACON = 2,
  KYR_TXQ_CAB = 3,
  KYR_TXQ_UAPSD = 4,
};

// Caller's queue information (0xFFFFFFFF in AIFS/CWmin/CWmax and 0 in a retry limit ask for the
// default).
struct kyr_hal_txq_info {
  std::uint32_t qword0;
  std::uint32_t subtype;
  std::uint32_t qflags;
  std::uint32_t qword3;
  std::uint32_t aifs;
  std::uint32_t cwmin;
  std::uint32_t cwmax;
  std::uint16_t shretry;
  std::uint16_t lgretry;
  std::uint32_t qwords[4];  // [2] is the burst time in microseconds
  std::uint32_t setup;
  std::uint32_t acm;
  std::uint8_t wmeParams;
  std::uint8_t band;
  std::uint32_t hw11;
};

// One hardware queue of a chip (in the chip's private area).
struct kyr_hal_txq {
  std::uint32_t qword0;
  std::uint32_t type;
  std::uint32_t subtype;
  std::uint32_t qflags;
  std::uint32_t qword4;
  std::uint32_t aifs;
  std::uint32_t cwmin;
  std::uint32_t cwmax;
  std::uint16_t shretry;
  std::uint16_t lgretry;
  std::uint32_t qwords[4];
  std::uint32_t setup;
  std::uint32_t uapsd;
  std::uint32_t acm;
  std::uint8_t wmeParams;
  std::uint8_t band;
  std::uint32_t hw11;
};

// Rate table as the chips build it and the common helpers read it.
enum : UCHAR {
  KYR_PHY_CCK = 0,
  KYR_PHY_OFDM = 2,
  KYR_PHY_TURBO = 3,
  KYR_PHY_XR = 4,
};
#define KYR_RATE_TABLE_MAX 32
struct kyr_rate_table_entry {
  std::uint8_t valid;
  std::uint8_t phy;
  std::uint32_t rateKbps;
  std::uint8_t rateCode;
  std::uint8_t shortPreamble;  // short-preamble code (or-ed into the rate code)
  std::uint8_t dot11Rate;      // 500 kb/s units, 0x80 = basic
  std::uint8_t controlRate;    // index of the control (ACK) rate
  std::uint16_t lpAckDuration;
  std::uint16_t spAckDuration;
};
struct kyr_rate_table {
  std::uint32_t rateCount;
  std::uint8_t rateCodeToIndex[32];
  kyr_rate_table_entry info[KYR_RATE_TABLE_MAX];
};

struct kyr_hal;

// The operation slots, in table order; every slot takes the object first.
struct kyr_hal_ops {
  kyr_rate_table* (*GetRateTable)(kyr_hal*, ULONG mode);                                         // 0
  void (*Detach)(kyr_hal*);                                                                       // 1
  HAL_BOOL (*Reset)(kyr_hal*, ULONG opmode, kyr_hal_channel* chan, ULONG cwidth, UCHAR b1, UCHAR b2,
                    ULONG ext, ULONG chanchange, HAL_STATUS* status);                             // 2
  HAL_BOOL (*PhyDisable)(kyr_hal*);                                                               // 3
  HAL_BOOL (*Disable)(kyr_hal*);                                                                  // 4
  void (*SetChipActive)(kyr_hal*, ULONG on);                                                      // 5
  void (*SetOperatingMode)(kyr_hal*);                                                             // 6
  HAL_BOOL (*Calibrate)(kyr_hal*, kyr_hal_channel* chan, UCHAR* done);                            // 7
  HAL_BOOL (*SetTxPowerLimit)(kyr_hal*, ULONG limit);                                             // 8
  void (*Reserved9)(kyr_hal*);                                                                    // 9
  void (*Reserved10)(kyr_hal*);                                                                   // 10
  void (*ResetStats)(kyr_hal*);                                                                   // 11
  ULONG (*Reserved12)(kyr_hal*);                                                                  // 12
  ULONG (*Reserved13)(kyr_hal*, PVOID);                                                           // 13
  ULONG (*GetClearedChannels)(kyr_hal*, kyr_hal_channel* chans, ULONG max);                       // 14
  ULONG (*GetCurrentChannel)(kyr_hal*, kyr_hal_channel* out);                                     // 15
  void (*Reserved16)(kyr_hal*);                                                                   // 16
  void (*Reserved17)(kyr_hal*);                                                                   // 17
  ULONG (*Reserved18)(kyr_hal*, ULONG);                                                           // 18
  USHORT (*GetRateCtrlValue)(kyr_hal*);                                                           // 19
  LONG (*SetupTxQueue)(kyr_hal*, ULONG type, const kyr_hal_txq_info* info);                       // 20
  HAL_BOOL (*SetTxQueueProps)(kyr_hal*, ULONG q, const kyr_hal_txq_info* info);                   // 21
  HAL_BOOL (*GetTxQueueProps)(kyr_hal*, ULONG q, kyr_hal_txq_info* info);                         // 22
  HAL_BOOL (*ReleaseTxQueue)(kyr_hal*, ULONG q);                                                  // 23
  HAL_BOOL (*ResetTxQueue)(kyr_hal*, ULONG q);                                                    // 24
  kyr_desc* (*GetTxDP)(kyr_hal*, ULONG q);                                                        // 25
  HAL_BOOL (*SetTxDP)(kyr_hal*, ULONG q, kyr_desc* ds);                                           // 26
  ULONG (*NumTxPending)(kyr_hal*, ULONG q);                                                       // 27
  HAL_BOOL (*StartTxDma)(kyr_hal*, ULONG q);                                                      // 28
  HAL_BOOL (*StopTxDma)(kyr_hal*, ULONG q);                                                       // 29
  ULONG (*Reserved30)(kyr_hal*, PVOID, PVOID, PVOID);                                             // 30
  HAL_BOOL (*SetupTxDesc)(kyr_hal*, kyr_desc* ds, ULONG pktlen, ULONG hdrlen, ULONG type, ULONG txpower,
                          ULONG rate0, ULONG tries0, ULONG keyix, ULONG antmode, ULONG flags,
                          ULONG rtsrate, ULONG rtsdur);                                           // 31
  ULONG (*SetupTxDescExt)(kyr_hal*, kyr_desc* ds, ULONG a, ULONG b);                              // 32
  HAL_BOOL (*FillTxDesc)(kyr_hal*, kyr_desc* ds, ULONG seglen, ULONG first, ULONG last,
                         kyr_desc* first_ds);                                                     // 33
  void (*ClearTxDescStatus)(kyr_hal*, kyr_desc* ds);                                              // 34
  HAL_STATUS (*ProcTxDesc)(kyr_hal*, kyr_desc* ds);                                               // 35
  void (*GetTxIntrQueue)(kyr_hal*, ULONG* mask);                                                  // 36
  ULONG (*IntrReqTxDesc)(kyr_hal*, kyr_desc* ds);                                                 // 37
  kyr_desc* (*GetRxDP)(kyr_hal*);                                                                 // 38
  void (*SetRxDP)(kyr_hal*, kyr_desc* ds);                                                        // 39
  void (*EnableReceive)(kyr_hal*);                                                                // 40
  HAL_BOOL (*StopDmaReceive)(kyr_hal*);                                                           // 41
  NTSTATUS (*StartReceive)(kyr_hal*);                                                             // 42
  NTSTATUS (*StopReceive)(kyr_hal*);                                                              // 43
  void (*SetMulticastFilter)(kyr_hal*, ULONG filter0, ULONG filter1);                             // 44
  ULONG (*Reserved45)(kyr_hal*, ULONG);                                                           // 45
  ULONG (*Reserved46)(kyr_hal*, ULONG);                                                           // 46
  ULONG (*GetRxFilter)(kyr_hal*);                                                                 // 47
  void (*SetRxFilter)(kyr_hal*, ULONG bits);                                                      // 48
  HAL_BOOL (*SetupRxDesc)(kyr_hal*, kyr_desc* ds, ULONG size, ULONG flags);                       // 49
  HAL_STATUS (*ProcRxDesc)(kyr_hal*, kyr_desc* ds, ULONG pa, kyr_desc* next);                     // 50
  void (*MonitorChannel)(kyr_hal*, kyr_hal_mib_stats* stats, kyr_hal_channel* chan);              // 51
  void (*Reserved52)(kyr_hal*, PVOID);                                                            // 52
  HAL_STATUS (*GetCapability)(kyr_hal*, ULONG type, ULONG subtype, ULONG* result);                // 53
  HAL_BOOL (*SetCapability)(kyr_hal*, ULONG type, ULONG subtype, ULONG value, HAL_STATUS* status); // 54
  ULONG (*Reserved55)(kyr_hal*, ULONG, PVOID, ULONG);                                             // 55
  void (*GetMacAddress)(kyr_hal*, UCHAR* mac);                                                    // 56
  HAL_BOOL (*SetMacAddress)(kyr_hal*, const UCHAR* mac);                                          // 57
  void (*GetBssIdMask)(kyr_hal*, UCHAR* mask);                                                    // 58
  HAL_BOOL (*SetBssIdMask)(kyr_hal*, const UCHAR* mask);                                          // 59
  HAL_BOOL (*SetTxPowerLevel)(kyr_hal*, USHORT level, HAL_STATUS* status);                        // 60
  HAL_BOOL (*SetRegulatoryDomain)(kyr_hal*, USHORT value, HAL_STATUS* status);                    // 61
  void (*SetLedState)(kyr_hal*, ULONG state);                                                     // 62
  void (*SetSoftLedA)(kyr_hal*, UCHAR on);                                                        // 63
  void (*SetSoftLedB)(kyr_hal*, UCHAR on);                                                        // 64
  void (*WriteAssocId)(kyr_hal*, const UCHAR* bssid, USHORT aid);                                 // 65
  HAL_BOOL (*GpioCfgOutput)(kyr_hal*, ULONG pin);                                                 // 66
  HAL_BOOL (*GpioCfgMode)(kyr_hal*, ULONG pin, ULONG mode);                                       // 67
  ULONG (*GpioGet)(kyr_hal*, ULONG pin);                                                          // 68
  HAL_BOOL (*GpioSet)(kyr_hal*, ULONG pin, ULONG value);                                          // 69
  void (*Reserved70)(kyr_hal*, ULONG, ULONG);                                                     // 70
  ULONG (*Reserved71)(kyr_hal*);                                                                  // 71
  ULONGLONG (*GetTsf64)(kyr_hal*);                                                                // 72
  void (*ResetTsf)(kyr_hal*);                                                                     // 73
  ULONG (*Reserved74)(kyr_hal*);                                                                  // 74
  void (*Reserved75)(kyr_hal*, PVOID);                                                            // 75
  ULONG (*GetRfGain)(kyr_hal*);                                                                   // 76
  ULONG (*GetDefAntenna)(kyr_hal*);                                                               // 77
  void (*SetDefAntenna)(kyr_hal*, ULONG antenna);                                                 // 78
  HAL_BOOL (*SetSlotTime)(kyr_hal*, ULONG us);                                                    // 79
  ULONG (*GetSlotTime)(kyr_hal*);                                                                 // 80
  ULONG (*Reserved81)(kyr_hal*, ULONG);                                                           // 81
  ULONG (*Reserved82)(kyr_hal*);                                                                  // 82
  ULONG (*Reserved83)(kyr_hal*, ULONG);                                                           // 83
  ULONG (*Reserved84)(kyr_hal*);                                                                  // 84
  ULONG (*Reserved85)(kyr_hal*, USHORT, ULONG);                                                   // 85
  void (*NotifyChannelSet)(kyr_hal*, UCHAR value, ULONG arg);                                     // 86
  ULONG (*SetQuiet)(kyr_hal*, USHORT period, USHORT duration, USHORT start, ULONG flags);         // 87
  HAL_BOOL (*SetRadioMode)(kyr_hal*, ULONG mode, ULONG* value);                                   // 88
  HAL_BOOL (*WriteRegister)(kyr_hal*, ULONG reg, ULONG value);                                    // 89
  UCHAR* (*GetDescInfo)(kyr_hal*, UCHAR* out8);                                                   // 90
  USHORT (*GetKeyCacheSize)(kyr_hal*);                                                            // 91
  HAL_BOOL (*ResetKeyCacheEntry)(kyr_hal*, USHORT index);                                         // 92
  HAL_BOOL (*IsKeyCacheEntryValid)(kyr_hal*, USHORT index);                                       // 93
  HAL_BOOL (*SetKeyCacheEntry)(kyr_hal*, USHORT index, const kyr_hal_keyval* key, const UCHAR* mac,
                               ULONG flag);                                                       // 94
  HAL_BOOL (*SetKeyCacheEntryMac)(kyr_hal*, USHORT index, const UCHAR* mac);                      // 95
  HAL_BOOL (*SetPowerMode)(kyr_hal*, ULONG mode, ULONG setchip);                                  // 96
  HAL_BOOL (*FlushTx)(kyr_hal*);                                                                  // 97
  ULONG (*Reserved98)(kyr_hal*);                                                                  // 98
  void (*SetWowPattern)(kyr_hal*, const UCHAR* pattern, const UCHAR* mask, ULONG index);          // 99
  ULONG (*WowEnable)(kyr_hal*, ULONG events);                                                     // 100
  ULONG (*WowWakeUp)(kyr_hal*);                                                                   // 101
  SHORT (*GetChanNoise)(kyr_hal*, kyr_hal_channel* chan);                                         // 102
  void (*BeaconInit)(kyr_hal*, ULONG nexttbtt, ULONG intval);                                     // 103
  void (*SetStationBeaconTimers)(kyr_hal*, const kyr_beacon_state* bs);                           // 104
  void (*Reserved105)(kyr_hal*);                                                                  // 105
  ULONG (*Reserved106)(kyr_hal*, ULONG);                                                          // 106
  ULONG (*Reserved107)(kyr_hal*);                                                                 // 107
  ULONG (*Reserved108)(kyr_hal*, PVOID);                                                          // 108
  ULONG (*GetInterrupts)(kyr_hal*);                                                               // 109
  ULONG (*SetInterrupts)(kyr_hal*, ULONG mask);                                                   // 110
  HAL_BOOL (*SetupTxDescShort)(kyr_hal*, kyr_desc* ds, ULONG pktlen, ULONG type, ULONG txpower,
                               ULONG keyix, ULONG antmode, ULONG flags, PVOID arg);               // 111
  HAL_BOOL (*SetupTxRateSeries)(kyr_hal*, kyr_desc* ds, kyr_desc* last, ULONG durflag, ULONG rtsrate,
                                ULONG rtsdur, const kyr_hal_rate_series* series, ULONG nseries,
                                ULONG flags);                                                     // 112
  void (*SetupFirstAggrDesc)(kyr_hal*, kyr_desc* ds, ULONG aggrlen);                              // 113
  void (*SetupAggrSubframeDesc)(kyr_hal*, kyr_desc* ds, ULONG arg);                               // 114
  void (*SetupMidAggrDesc)(kyr_hal*, kyr_desc* ds);                                               // 115
  void (*ClearAggrDesc)(kyr_hal*, kyr_desc* ds);                                                  // 116
  void (*SetTxDescOption)(kyr_hal*, kyr_desc* ds, ULONG value);                                   // 117
  ULONG (*GetExtChanBusy)(kyr_hal*);                                                              // 118
  void (*SetMacMode)(kyr_hal*, ULONG mode);                                                       // 119
  ULONG (*Reserved120)(kyr_hal*);                                                                 // 120
  void (*Reserved121)(kyr_hal*, ULONG);                                                           // 121
  ULONG (*Reserved122)(kyr_hal*);                                                                 // 122
  ULONG (*Reserved123)(kyr_hal*, PVOID, PVOID, PVOID);                                            // 123
  void (*Reserved124)(kyr_hal*);                                                                  // 124
  void (*Reserved125)(kyr_hal*);                                                                  // 125: always null
  HAL_BOOL (*GetChannelEdges)(kyr_hal*, USHORT flags, USHORT* low, USHORT* high);                 // 126
  ULONG (*GetWirelessModes)(kyr_hal*);                                                            // 127
  HAL_BOOL (*EepromRead)(kyr_hal*, ULONG offset, USHORT* value);                                  // 128
  HAL_BOOL (*EepromWrite)(kyr_hal*, ULONG offset, USHORT value);                                  // 129
  HAL_BOOL (*GpioCfgOutputPriv)(kyr_hal*, ULONG pin);                                             // 130
  HAL_BOOL (*GpioCfgModePriv)(kyr_hal*, ULONG pin, ULONG mode);                                   // 131
  ULONG (*GpioGetPriv)(kyr_hal*, ULONG pin);                                                      // 132
  HAL_BOOL (*GpioSetPriv)(kyr_hal*, ULONG pin, ULONG value);                                      // 133
  void (*Reserved134)(kyr_hal*, ULONG, ULONG);                                                    // 134
  HAL_BOOL (*GetChipPowerLimits)(kyr_hal*, kyr_hal_channel* chans, ULONG count);                  // 135
  ULONG (*DfsAttach)(kyr_hal*);                                                                   // 136
  void (*DfsDetach)(kyr_hal*);                                                                    // 137
};
#define KYR_HAL_NUM_SLOTS 138
static_assert(sizeof(kyr_hal_ops) == KYR_HAL_NUM_SLOTS * sizeof(void*));

// The public object: header, slots and the noise hook. Chips embed it first in their own
// record (kyr_hal_priv below, then chip state).
struct kyr_hal {
  std::uint32_t ah_magic;
  std::uint32_t ah_abi;
  std::uint16_t ah_devid;
  std::uint16_t ah_subrev;
  kyr_softc* ah_sc;
  std::uint32_t ah_config;
  kyrusb_softc* ah_usb;
  std::uint16_t ah_countryCode;
  std::uint32_t ah_macFamily;
  std::uint16_t ah_macVersion;
  std::uint16_t ah_macRev;
  std::uint16_t ah_phyRev;
  std::uint16_t ah_analogRev;
  kyr_hal_ops ops;
  SHORT (*GetNoiseAdjust)(kyr_hal*, kyr_hal_channel* chan);  // written by the chip attach
};

// The 2.4 GHz band's lower edge (MHz), in the capability block and the channel edges alike, and
// the upper edge the channel edges give (the capability block's is 2500).
#define KYR_HAL_2GHZ_LOW_MHZ 2312
#define KYR_HAL_2GHZ_EDGE_HIGH_MHZ 2732

// Capability block of the private area.
struct kyr_hal_caps {
  std::uint32_t capBits;         // bit k: feature k
  std::uint32_t wirelessModes;   // 0x01 11a, 0x04 11b, 0x08 11g
  std::uint16_t totalQueues;     // 6 or 4
  std::uint16_t keyCacheSize;    // 128 or 40
  std::uint16_t low5GhzChan;     // 4915
  std::uint16_t high5GhzChan;    // 6100
  std::uint16_t low2GhzChan;     // KYR_HAL_2GHZ_LOW_MHZ
  std::uint16_t high2GhzChan;    // 2500
  std::uint16_t word4;           // 4
  std::uint8_t cap33;            // 0
  std::uint8_t cap34;            // 0
  std::uint16_t cap35;           // 0
  std::uint8_t cap36;            // 6
  std::uint32_t cap11;           // 0
  std::int16_t txPowerS16;       // capability 15/1, 63 at allocation
  std::uint16_t txPowerU16;      // capability 15/2
  std::uint32_t txPowerU32;      // capability 15/3, 0..4
  std::uint16_t eepromRegDomain; // EEPROM regulatory value
};

// Capability bits.
enum : ULONG {
  KYR_HAL_CAPBIT_SPLIT_MIC = 3,   // capability 13
  KYR_HAL_CAPBIT_TKIP_WME = 4,    // capability 14
  KYR_HAL_CAPBIT_AUX = 8,         // capability 21
  KYR_HAL_CAPBIT_10 = 15,         // capability 10 answers 13 when set
  KYR_HAL_CAPBIT_9 = 16,          // capability 9
  KYR_HAL_CAPBIT_BSSIDMASK = 17,  // capability 18
  KYR_HAL_CAPBIT_19 = 18,         // capability 19
  KYR_HAL_CAPBIT_20 = 19,         // chip answer of capability 20
  KYR_HAL_CAPBIT_HALF = 20,       // capability 23
  KYR_HAL_CAPBIT_QUARTER = 21,    // capability 24
  KYR_HAL_CAPBIT_HT = 22,         // capability 30
  KYR_HAL_CAPBIT_31 = 23,
  KYR_HAL_CAPBIT_32 = 24,
  KYR_HAL_CAPBIT_RFSILENT = 25,   // capability 25 subtype 0
  KYR_HAL_CAPBIT_WOW = 26,        // capability 37
};

// Station address and BSSID mask of the chip.
struct kyr_hal_addr_block {
  UCHAR mac_addr[6];
  UCHAR bssid_mask[6];
};

// Common first part of every chip's private area, directly behind the public object.
struct kyr_hal_priv {
  kyr_hal ah;
  // 1. chip identity (copied into the header by the dispatch)
  std::uint16_t ah_devid;
  std::uint16_t ah_subrev;
  std::uint32_t ah_macFamily;
  std::uint16_t ah_macVersion;
  std::uint16_t ah_macRev;
  std::uint16_t ah_phyRev;
  std::uint16_t ah_analogRev;
  // 2. the mode last given to Reset
  std::uint32_t ah_opmode;
  // 3. capabilities
  kyr_hal_caps ah_caps;
  // 4. regulatory state
  std::uint16_t ah_currentRD;      // country code in use
  std::uint16_t ah_regPair;        // domain pair code
  std::uint16_t ah_currentRD5G;
  std::uint16_t ah_currentRD2G;
  char ah_iso[3];                  // two ISO letters and a 0 byte
  std::uint32_t ah_dfsDomain;
  // 5. channel list
  kyr_hal_channel_int ah_channels[KYR_HAL_MAX_CHANNELS];
  std::uint32_t ah_nchan;
  kyr_hal_channel_int* ah_curchan;  // never set in this system
  std::uint32_t ah_japanFlag;
  // 6. radio switch
  std::uint16_t ah_gpioSelect;      // capability 25 subtype 2
  std::uint32_t ah_rfsilentEnabled; // capability 25 subtype 1
  std::uint32_t ah_rfsilent2;       // capability 29 subtype 0
  // adapter handle of the attach that made this object (allocations and timers of the chip)
  PVOID ah_osdev;
  // station address and BSSID mask, at one place on every chip: KV3303 shares KV3301's bodies
  // of slots 56, 58 and 59
  kyr_hal_addr_block ah_addr;
  // 7. the EEPROM block and the chip state follow in each chip's own record
};

inline kyr_hal_priv* KYR_HAL_PRIV(kyr_hal* ah) { return reinterpret_cast<kyr_hal_priv*>(ah); }
inline const kyr_hal_priv* KYR_HAL_PRIV(const kyr_hal* ah) { return reinterpret_cast<const kyr_hal_priv*>(ah); }

// ---- Shared stubs for fixed-value slots (one body per argument shape) ----
void kyr_hal_stub_void(kyr_hal* ah);
void kyr_hal_stub_void_1u32(kyr_hal* ah, ULONG);
void kyr_hal_stub_void_u32u32(kyr_hal* ah, ULONG, ULONG);
void kyr_hal_stub_void_ptr(kyr_hal* ah, PVOID);
void kyr_hal_stub_void_uchar(kyr_hal* ah, UCHAR);
void kyr_hal_stub_void_uchar_u32(kyr_hal* ah, UCHAR, ULONG);
void kyr_hal_stub_void_desc(kyr_hal* ah, kyr_desc*);
void kyr_hal_stub_void_desc_u32(kyr_hal* ah, kyr_desc*, ULONG);
void kyr_hal_stub_void_stats_chan(kyr_hal* ah, kyr_hal_mib_stats*, kyr_hal_channel*);
void kyr_hal_stub_void_wow(kyr_hal* ah, const UCHAR*, const UCHAR*, ULONG);
ULONG kyr_hal_stub_ret0(kyr_hal* ah);
ULONG kyr_hal_stub_ret1(kyr_hal* ah);
ULONG kyr_hal_stub_ret9(kyr_hal* ah);
ULONG kyr_hal_stub_ret0_u32(kyr_hal* ah, ULONG);
ULONG kyr_hal_stub_ret1_u32(kyr_hal* ah, ULONG);
ULONG kyr_hal_stub_ret0_ptr(kyr_hal* ah, PVOID);
ULONG kyr_hal_stub_ret1_ptr(kyr_hal* ah, PVOID);
ULONG kyr_hal_stub_ret0_ptr3(kyr_hal* ah, PVOID, PVOID, PVOID);
ULONG kyr_hal_stub_ret1_u32u32(kyr_hal* ah, ULONG, ULONG);
ULONG kyr_hal_stub_ret1_u32ptru32(kyr_hal* ah, ULONG, PVOID, ULONG);
ULONG kyr_hal_stub_ret0_u16u32(kyr_hal* ah, USHORT, ULONG);
ULONG kyr_hal_stub_ret0_u16(kyr_hal* ah, USHORT);
ULONG kyr_hal_stub_ret1_u16_mac(kyr_hal* ah, USHORT, const UCHAR*);
ULONG kyr_hal_stub_ret1_u32_u16(kyr_hal* ah, ULONG, USHORT);
ULONG kyr_hal_stub_ret0_u16_status(kyr_hal* ah, USHORT, HAL_STATUS*);
ULONG kyr_hal_stub_ret1_chan_done(kyr_hal* ah, kyr_hal_channel*, UCHAR*);
ULONG kyr_hal_stub_ret0_chans(kyr_hal* ah, kyr_hal_channel*, ULONG);
ULONG kyr_hal_stub_ret1_desc_u32u32(kyr_hal* ah, kyr_desc*, ULONG, ULONG);
ULONG kyr_hal_stub_ret0_quiet(kyr_hal* ah, USHORT, USHORT, USHORT, ULONG);
USHORT kyr_hal_stub_ret0_rate_ctl(kyr_hal* ah);
ULONGLONG kyr_hal_stub_ret0_u64(kyr_hal* ah);

// ---- Common slot bodies ----
ULONG kyr_hal_get_current_channel(kyr_hal* ah, kyr_hal_channel* out);        // 15
NTSTATUS kyr_hal_start_receive(kyr_hal* ah);                                  // 42
NTSTATUS kyr_hal_stop_receive(kyr_hal* ah);                                   // 43
UCHAR* kyr_hal_get_desc_info(kyr_hal* ah, UCHAR* out8);                       // 90
USHORT kyr_hal_get_keycache_size(kyr_hal* ah);                                // 91
HAL_BOOL kyr_hal_get_chip_power_limits(kyr_hal* ah, kyr_hal_channel* chans, ULONG count);  // 135

// ---- Attach, detach and OS glue ----
// Record handed to kyr_hal_attach by the driver core's attach.
struct kyr_hal_attach_args {
  std::uint32_t config;
  kyrusb_softc* usb;
  PVOID adapter;  // NDIS miniport adapter handle
  PVOID unused;
};

kyr_hal* kyr_hal_attach(USHORT devid, kyr_softc* sc, const kyr_hal_attach_args* args, HAL_STATUS* status);
kyr_hal* kyr_hal_attach_chip(USHORT devid, kyr_softc* sc, ULONG config, kyrusb_softc* usb, HAL_STATUS* status);
void kyr_hal_detach(kyr_hal* ah);
ULONG kyr_hal_get_param(kyr_hal* ah);  // enableANI
PVOID kyr_hal_get_osdev(kyr_hal* ah);
NTSTATUS kyr_hal_printf(kyr_hal* ah, const char* format, ...);
NTSTATUS kyr_hal_vprintf(kyr_hal* ah, const char* format, va_list ap);
// Zeroed block charged to the object's adapter (the attaching adapter while ah is NULL).
PVOID kyr_hal_malloc(kyr_hal* ah, ULONG size);
void kyr_hal_free(PVOID block);
USHORT kyr_hal_analog_rev(kyr_hal* ah);

// ---- Common helpers ----
ULONG kyr_hal_reverse_bits(ULONG value, ULONG n);
USHORT kyr_hal_frame_duration(kyr_hal* ah, const kyr_rate_table* rt, ULONG frame_len, USHORT rix,
                              ULONG short_preamble);
ULONG kyr_hal_chan_mode_index(kyr_hal* ah, const kyr_hal_channel* chan);
ULONG kyr_hal_freq_to_ieee(kyr_hal* ah, ULONG mhz, ULONG flags);
ULONG kyr_hal_clocks_to_usec(kyr_hal* ah, ULONG clocks);
void kyr_hal_build_rate_map(kyr_hal* ah, kyr_rate_table* rt);
HAL_STATUS kyr_hal_get_capability(kyr_hal* ah, ULONG type, ULONG subtype, ULONG* result);
HAL_BOOL kyr_hal_set_capability(kyr_hal* ah, ULONG type, ULONG subtype, ULONG value, HAL_STATUS* status);
HAL_BOOL kyr_hal_set_capability_chip(kyr_hal* ah, ULONG type, ULONG subtype, ULONG value, HAL_STATUS* status);
HAL_BOOL kyr_hal_set_txq_props(kyr_hal* ah, kyr_hal_txq* q, const kyr_hal_txq_info* info);
HAL_BOOL kyr_hal_get_txq_props(kyr_hal* ah, kyr_hal_txq_info* info, const kyr_hal_txq* q);
SHORT kyr_hal_get_chan_noise(kyr_hal* ah, kyr_hal_channel* chan);
HAL_BOOL kyr_hal_rfkill_asserted(kyr_hal* ah);
int kyr_hal_chan_compare(const kyr_hal_channel_int* a, const kyr_hal_channel_int* b);
USHORT kyr_hal_get_regdomain(kyr_hal* ah);
HAL_BOOL kyr_hal_mask_is_empty(const std::uint64_t* mask);
// Channel list lookups.
kyr_hal_channel_int* kyr_hal_find_channel(kyr_hal* ah, const kyr_hal_channel* chan);
HAL_BOOL kyr_hal_use_49ghz_numbering(kyr_hal* ah);

// ---- Regulatory domains and the channel list ----
// Regulatory summary reported to the driver core.
struct kyr_hal_reginfo {
  std::uint16_t countryCode;     // country code in use
  std::uint16_t eepromRegDomain; // EEPROM regulatory value as stored
  std::uint16_t regDomain5G;     // 5 GHz domain code
  std::uint16_t regDomain2G;     // 2.4 GHz domain code
  std::uint8_t world;            // world flag
  char iso[3];                   // two ISO letters and a 0 byte
};
static_assert(sizeof(kyr_hal_reginfo) == 12);

// Builds the sorted channel list (at most max records, and at most 128) for the country and the
// wireless modes asked; adds the regulatory class ids it meets to classids (capacity entries,
// *nclassids in use). TRUE when at least one channel was produced.
HAL_BOOL kyr_hal_build_channel_list(kyr_hal* ah, kyr_hal_channel* chans, ULONG max, ULONG* nchans, UCHAR* classids,
                                    ULONG classids_capacity, ULONG* nclassids, USHORT cc, ULONG modes,
                                    ULONG outdoor, ULONG extended);
UCHAR kyr_hal_get_channel_ctl(kyr_hal* ah, const kyr_hal_channel* chan);
std::int8_t kyr_hal_antenna_reduction(kyr_hal* ah, const kyr_hal_channel* chan, std::int8_t power);
void kyr_hal_get_regulatory_info(kyr_hal* ah, kyr_hal_reginfo* info);
// Wireless-mode bits allowed in a country; 0 for a country that is not in the tables.
ULONG kyr_hal_country_modes(kyr_hal* ah, USHORT cc);
// Code of the first country with those two ISO letters; 0 when none matches.
USHORT kyr_hal_find_country(const char* iso);
// A regulatory value the tables know: with bit 15 a country code (low 15 bits) of a country row,
// otherwise the code of a domain pair.
HAL_BOOL kyr_hal_regdomain_valid(USHORT rd);
