// KV3301: the firmware chip. Every device action is a command message to its firmware; frames
// cross USB one per transfer with a small header. This header holds the chip's object record,
// the command codes and every entry point of the chip layer.
#pragma once

#include <platform/ke.h>
#include <platform/nt.h>

#include <cstddef>
#include <cstdint>

#include "kyr_hal/kyr_hal.h"
#include "kyr_hal/kyr_hal_eeprom.h"

struct kyr_desc;

// ---- command messages ----------------------------------------------------------------------------

enum : ULONG {
  KV3301_CMD_START1 = 1,
  KV3301_CMD_START2 = 2,
  KV3301_CMD_GET_CAPABILITY = 4,
  KV3301_CMD_SET_CONFIG = 5,
  KV3301_CMD_GET_STATUS = 6,
  KV3301_CMD_START3 = 8,
  KV3301_CMD_STOP2 = 9,
  KV3301_CMD_STOP1 = 11,
  KV3301_CMD_CREATE_CONN = 12,
  KV3301_CMD_FLUSH = 16,
  KV3301_CMD_SET_LED = 24,
  KV3301_CMD_BLINK_LED = 25,
  KV3301_CMD_SET_BEACON = 26,
  KV3301_CMD_START_BEACONS = 27,
  KV3301_CMD_RESET_KEY_CACHE = 28,
  KV3301_CMD_RESET_KEY = 29,
  KV3301_CMD_SET_KEY = 30,
  KV3301_CMD_SET_REGDOMAIN = 32,
  KV3301_CMD_SET_LED_STATE = 33,
  KV3301_CMD_SET_BSSID = 34,
  KV3301_CMD_ADHOC_PREPARE = 38,
  KV3301_CMD_SET_RATES = 39,
  KV3301_CMD_SET_SHORT_SLOT = 47,
  KV3301_CMD_SET_MCAST_FILTER = 50,
  KV3301_CMD_SET_RX_FILTER = 51,
  KV3301_CMD_RESET = 53,
  KV3301_CMD_RESET_TXQ = 57,
  KV3301_CMD_SETUP_TXQ = 58,
  KV3301_CMD_RELEASE_TXQ = 59,
  KV3301_CMD_READ_EEPROM = 66,
};

// Query and configuration identifiers.
enum : ULONG {
  KV3301_CAP_REGDOMAIN = 10,
  KV3301_CAP_MODES = 13,
  KV3301_STATUS_MAC = 11,
  KV3301_CONFIG_START = 16,
  KV3301_CONFIG_BLOB = 19,
};

// Wireless-mode bits of capability 13.
enum : ULONG {
  KV3301_MODE_11A = 0x01,
  KV3301_MODE_TURBO5 = 0x02,
  KV3301_MODE_11B = 0x04,
  KV3301_MODE_11G = 0x08,
  KV3301_MODE_TURBO2 = 0x10,
};

// Header: BE length, BE code, LE sequence, BE reply wanted, 16 reserved bytes.
#define KV3301_MSG_HDR_LEN 32u
#define KV3301_MSG_MAX 512u
#define KV3301_MSG_OFF_LENGTH 0u
#define KV3301_MSG_OFF_CODE 4u
#define KV3301_MSG_OFF_SEQ 8u
#define KV3301_MSG_OFF_REPLY 12u
#define KV3301_SEQ_MOD 30u
// A reply's value starts at 36; what is left of a 512-byte reply after it.
#define KV3301_REPLY_VALUE_MAX (KV3301_MSG_MAX - 36u)
#define KV3301_CONFIG_BLOB_MAX 472u
#define KV3301_KEY_ENTRY_LEN 368u
#define KV3301_RATESET_BLOB_LEN 33u
#define KV3301_CONN_BLOB_LEN 44u
// The largest beacon blob a message holds: 512 - 32 header - word 0 - the blob's count.
#define KV3301_BEACON_MAX (KV3301_MSG_MAX - KV3301_MSG_HDR_LEN - 8u)

// ---- transfers ---------------------------------------------------------------------------------

#define KV3301_TX_HDR_LEN 32u
#define KV3301_TX_CMD_FRAME 15u
#define KV3301_TX_CMD_FLUSH 16u
#define KV3301_TX_QUEUE_LARGE 0x20u
#define KV3301_LARGE_FRAME 2346u
#define KV3301_XFER_MAX 4200u

#define KV3301_RX_HDR_LEN 4u
#define KV3301_RX_STATUS_LEN 64u
#define KV3301_RX_MIN 86u  // header, status block and 18 frame bytes: shorter transfers are dropped
#define KV3301_RX_FLAG_FRAME 0x01u
#define KV3301_RX_FLAG_STATUS_FIRST 0x02u

// Receive status block words.
enum : ULONG {
  KV3301_RXS_RESULT = 3,
  KV3301_RXS_RATE = 5,
  KV3301_RXS_LENGTH = 6,
  KV3301_RXS_SIGNAL = 9,
  KV3301_RXS_DECRYPT = 13,
};

// ---- object --------------------------------------------------------------------------------------

#define KV3301_NUM_TXQ 6
#define KV3301_NUM_AC 4
#define KV3301_KEYCACHE_SIZE 128
#define KV3301_KEY_PAIRWISE_INDEX 4
#define KV3301_EDCA_NONE 255u

// Fixed calibration of a chip without EEPROM contents.
struct kv3301_cal_entry {
  std::uint16_t calWord;  // 11 in every entry
  std::uint16_t spare[3];
};
struct kv3301_eeprom_cal {
  std::uint16_t numChannels5G;   // 10
  std::uint16_t numChannels11b;  // 3
  std::uint16_t numChannels11g;  // 3
  kv3301_cal_entry cal5G[10];
  kv3301_cal_entry cal11b[3];
  kv3301_cal_entry cal11g[3];
  std::uint16_t calFreq11b[3];   // 2312, 2412, 2484
  std::uint16_t calFreq11g[3];   // 2412, 2447, 2484
  std::int8_t antennaGainMax[2];  // EEPROM antenna gain, 5 GHz [0] and 2.4 GHz [1]: none here, 0
};

// Statistics block: cleared by ResetStats, which sets the two level counters to 20.
struct kv3301_stats {
  std::uint32_t ackrcv_bad;
  std::uint32_t rts_bad;
  std::uint32_t rts_good;
  std::uint32_t fcs_bad;
  std::uint32_t beacons;
  std::uint32_t ofdm_level;
  std::uint32_t cck_level;
};

// Operating modes as the driver core passes them to Reset.
enum : ULONG { KV3301_OPMODE_IBSS = 0, KV3301_OPMODE_STA = 1 };

// power_state bits
enum : UCHAR { KV3301_POWER_RADIO_OFF = 0x01, KV3301_POWER_DOWN = 0x02 };

struct kv3301_hal {
  kyr_hal_priv priv;  // header, slots and the common private area (station address included)
  kyr_hal_eeprom ee;
  kv3301_eeprom_cal cal;

  // command messages
  volatile LONG cmd_seq;  // 0..29, of the last message built
  volatile LONG cmd_code;
  UCHAR reply_buf[KV3301_MSG_MAX];
  ULONG reply_len;
  LONG conn_id;           // -1 while none
  KEVENT query_gate;      // one query at a time: signalled while free

  // life
  UCHAR bssid[6];
  kyr_hal_channel cur_chan;
  ULONG int_mask;
  ULONG power_mode;
  UCHAR power_state;
  UCHAR top_rate;       // cached rate code, 0 = empty
  UCHAR rate_cache_on;
  ULONG beacon_interval;
  USHORT bmiss_threshold;
  UCHAR bmiss_ticks;
  UCHAR bmiss_count;
  volatile LONG bss_frames;
  ULONG tick_count;
  volatile LONG large_frames;
  volatile LONG large_count;
  kv3301_stats stats;

  // LEDs
  ULONG led_state;
  USHORT product_vendor;
  USHORT product_id;  // EEPROM word 64 + 1
  UCHAR switch_byte;

  // key cache
  UCHAR held_mic[8];
  UCHAR held_mic_valid;
  USHORT held_index;
  // driver index whose pairwise entry the firmware's index 4 holds, 0xFFFF none
  USHORT pairwise_owner;

  // transmit
  kyr_hal_txq txq[KV3301_NUM_TXQ];
  kyr_desc* txdp[KV3301_NUM_TXQ];
  UCHAR q_active[KV3301_NUM_TXQ];
  volatile LONG txdone_mask;
  ULONG ac_queue[KV3301_NUM_AC];
  USHORT ac_backoff[KV3301_NUM_AC];
  USHORT ac_cw[KV3301_NUM_AC];
  ULONG edca_queue;
  SHORT txop_left;
  volatile LONG flush_count;
  ULONG rand_seed;
  ULONG tx_frames;

  // receive
  kyr_desc* rxdp;
};

static_assert(offsetof(kv3301_hal, ee) == sizeof(kyr_hal_priv), "the EEPROM block follows the common part");

inline kv3301_hal* KV3301(kyr_hal* ah) { return reinterpret_cast<kv3301_hal*>(ah); }

// ---- command messages ----------------------------------------------------------------------------

PUCHAR kv3301MsgNew(kyr_hal* ah, ULONG code);
void kv3301MsgPutWord(PUCHAR msg, ULONG word);  // word already in wire order
// FALSE (nothing written) when the blob does not fit the 512-byte message.
HAL_BOOL kv3301MsgPutBlob(PUCHAR msg, ULONG count, const void* data);
void kv3301MsgTail(PUCHAR msg, PUCHAR* tail, ULONG* room);
void kv3301MsgAdvance(PUCHAR msg, ULONG count);
void kv3301SwapWords(PVOID words, ULONG count);
ULONG kv3301MsgSend(kyr_hal* ah, PUCHAR msg);
ULONG kv3301MsgSendWait(kyr_hal* ah, PUCHAR msg);
void kv3301ReplyGetWord(const UCHAR* reply, ULONG* offset, ULONG* value);
void kv3301ReplyGetPtr(UCHAR* reply, ULONG* offset, PUCHAR* pointer);
// Length on the wire: the message length, plus one zero byte at multiples of 512.
ULONG kv3301WireLength(ULONG length);
inline ULONG kv3301Be32(ULONG v) { return __builtin_bswap32(v); }

ULONG kv3301CmdSimple(kyr_hal* ah, ULONG code);
HAL_BOOL kv3301StartTarget(kyr_hal* ah);
ULONG kv3301CmdFlush(kyr_hal* ah);
ULONG kv3301CmdReset(kyr_hal* ah, const ULONG words[7]);
ULONG kv3301CmdSetupTxq(kyr_hal* ah, ULONG queue, const ULONG words[7]);
ULONG kv3301CmdResetTxq(kyr_hal* ah, const ULONG words[6]);
ULONG kv3301CmdReleaseTxq(kyr_hal* ah, ULONG queue);
ULONG kv3301CmdResetKey(kyr_hal* ah, USHORT index);
ULONG kv3301CmdResetKeyCache(kyr_hal* ah);
ULONG kv3301CmdSetKey(kyr_hal* ah, USHORT fw_index, ULONG xor_flag, const UCHAR entry[KV3301_KEY_ENTRY_LEN]);
ULONG kv3301CmdSetRxFilter(kyr_hal* ah, ULONG bits);
ULONG kv3301CmdSetMcastFilter(kyr_hal* ah, ULONG filter0, ULONG filter1);
ULONG kv3301CmdSetLed(kyr_hal* ah, ULONG led, ULONG on);
ULONG kv3301CmdBlinkLed(kyr_hal* ah, ULONG a, ULONG b, ULONG c, ULONG d);
ULONG kv3301CmdSetLedState(kyr_hal* ah, ULONG on);
// 0 and nothing built when the frame is above KV3301_BEACON_MAX bytes.
ULONG kv3301CmdSetBeacon(kyr_hal* ah, const UCHAR* frame, ULONG length);
ULONG kv3301CmdStartBeacons(kyr_hal* ah, ULONG interval);
ULONG kv3301CmdAdhocPrepare(kyr_hal* ah);
ULONG kv3301CmdCreateConn(kyr_hal* ah);
ULONG kv3301CmdSetRates(kyr_hal* ah, LONG conn, const UCHAR* rates, ULONG count);
ULONG kv3301CmdSetBssid(kyr_hal* ah, USHORT aid, const UCHAR bssid[6]);
ULONG kv3301CmdSetShortSlot(kyr_hal* ah, ULONG on);
ULONG kv3301CmdSetRegdomain(kyr_hal* ah, USHORT value);
// Ids 1..18 and 22..34 carry (0, value); id 19 the blob (at most 472 bytes, else 0 and nothing
// built); other ids the id alone.
ULONG kv3301CmdSetConfig(kyr_hal* ah, ULONG id, ULONG value, const UCHAR* blob, ULONG blob_len);

// Queries (PASSIVE_LEVEL, one at a time). `value` receives a host-order word (length 4) or the
// value bytes; a value longer than `value_size` fails the query.
void kv3301QueryCapability(kyr_hal* ah, ULONG id, ULONG* length, PVOID value, ULONG value_size, ULONG* ok);
void kv3301QueryStatus(kyr_hal* ah, ULONG id, ULONG* length, PVOID value, ULONG value_size, ULONG* ok);
void kv3301QueryEeprom(kyr_hal* ah, USHORT address, ULONG* value, ULONG* ok);
UCHAR kv3301RecvMsg(kyr_hal* ah, PUCHAR msg, USHORT length);

// ---- attach, reset, start, stop, tick -------------------------------------------------------------

kyr_hal* kv3301Attach(USHORT devid, kyr_softc* sc, ULONG config, kyrusb_softc* usb, HAL_STATUS* status);
void kv3301Detach(kyr_hal* ah);
HAL_BOOL kv3301Reset(kyr_hal* ah, ULONG opmode, kyr_hal_channel* chan, ULONG cwidth, UCHAR b1, UCHAR b2, ULONG ext,
                     ULONG chanchange, HAL_STATUS* status);
HAL_BOOL kv3301PhyDisable(kyr_hal* ah);
HAL_BOOL kv3301Disable(kyr_hal* ah);
HAL_BOOL kv3301SetPowerMode(kyr_hal* ah, ULONG mode, ULONG setchip);
HAL_STATUS kv3301GetCapability(kyr_hal* ah, ULONG type, ULONG subtype, ULONG* result);
// Slots 56, 58, 59 and 88, shared with KV3303: they use the object's address block.
void kv3301GetMacAddress(kyr_hal* ah, UCHAR* mac);
HAL_BOOL kv3301SetMacAddress(kyr_hal* ah, const UCHAR* mac);
void kv3301GetBssIdMask(kyr_hal* ah, UCHAR* mask);
HAL_BOOL kv3301SetBssIdMask(kyr_hal* ah, const UCHAR* mask);
HAL_BOOL kv3301SetRadioMode(kyr_hal* ah, ULONG mode, ULONG* value);
HAL_BOOL kv3301SetRegulatoryDomain(kyr_hal* ah, USHORT value, HAL_STATUS* status);
void kv3301WriteAssocId(kyr_hal* ah, const UCHAR* bssid, USHORT aid);
HAL_BOOL kv3301SetSlotTime(kyr_hal* ah, ULONG us);
HAL_BOOL kv3301GetChannelEdges(kyr_hal* ah, USHORT flags, USHORT* low, USHORT* high);
ULONG kv3301GetWirelessModes(kyr_hal* ah);
HAL_BOOL kv3301EepromRead(kyr_hal* ah, ULONG offset, USHORT* value);
ULONG kv3301GetInterrupts(kyr_hal* ah);
ULONG kv3301SetInterrupts(kyr_hal* ah, ULONG mask);
void kv3301BeaconInit(kyr_hal* ah, ULONG nexttbtt, ULONG intval);
void kv3301SetStationBeaconTimers(kyr_hal* ah, const kyr_beacon_state* bs);
void kv3301ResetStats(kyr_hal* ah);
SHORT kv3301GetNoiseAdjust(kyr_hal* ah, kyr_hal_channel* chan);
UCHAR kv3301TopRate(kyr_hal* ah);
// Counting for the beacon-miss check: a frame received without error.
void kv3301CountBssFrame(kyr_hal* ah, const UCHAR* frame, ULONG length);

// The wake's start: the firmware's start sequence (numbered from 1 again) and the queues set up
// before the sleep; fails when the firmware was not told to start.
NTSTATUS kv3301Start(kyr_hal* ah);
// The transport's expected sequence set to the number the next message will carry.
void kv3301ResyncNumbering(kyr_hal* ah);
// The transport's Restart hook (the OS's reset started the pipes over): the numbering resynced,
// owed flush frames dropped.
void kv3301TransportRestarted(kyr_hal* ah);
void kv3301Stop(kyr_hal* ah);
void kv3301Tick(kyr_hal* ah);
UCHAR kv3301CheckBeaconMiss(kyr_hal* ah);

// ---- transmit --------------------------------------------------------------------------------------

LONG kv3301SetupTxQueue(kyr_hal* ah, ULONG type, const kyr_hal_txq_info* info);
HAL_BOOL kv3301SetTxQueueProps(kyr_hal* ah, ULONG q, const kyr_hal_txq_info* info);
HAL_BOOL kv3301GetTxQueueProps(kyr_hal* ah, ULONG q, kyr_hal_txq_info* info);
HAL_BOOL kv3301ReleaseTxQueue(kyr_hal* ah, ULONG q);
HAL_BOOL kv3301ResetTxQueue(kyr_hal* ah, ULONG q);
kyr_desc* kv3301GetTxDP(kyr_hal* ah, ULONG q);
HAL_BOOL kv3301SetTxDP(kyr_hal* ah, ULONG q, kyr_desc* ds);
ULONG kv3301NumTxPending(kyr_hal* ah, ULONG q);
HAL_BOOL kv3301StartTxDma(kyr_hal* ah, ULONG q);
HAL_BOOL kv3301StopTxDma(kyr_hal* ah, ULONG q);
void kv3301GetTxIntrQueue(kyr_hal* ah, ULONG* mask);
HAL_BOOL kv3301SetupTxDesc(kyr_hal* ah, kyr_desc* ds, ULONG pktlen, ULONG hdrlen, ULONG type, ULONG txpower,
                           ULONG rate0, ULONG tries0, ULONG keyix, ULONG antmode, ULONG flags, ULONG rtsrate,
                           ULONG rtsdur);
HAL_BOOL kv3301SetupTxDescShort(kyr_hal* ah, kyr_desc* ds, ULONG pktlen, ULONG type, ULONG txpower, ULONG keyix,
                                ULONG antmode, ULONG flags, PVOID arg);
HAL_BOOL kv3301SetupTxRateSeries(kyr_hal* ah, kyr_desc* ds, kyr_desc* last, ULONG durflag, ULONG rtsrate,
                                 ULONG rtsdur, const kyr_hal_rate_series* series, ULONG nseries, ULONG flags);
HAL_BOOL kv3301FlushTx(kyr_hal* ah);
// The queue words of commands 57 and 58.
ULONG kv3301QueueFlagBits(ULONG qflags);
ULONG kv3301WindowExponent(LONG window);
// One pass of the software EDCA scheduler (sets edca_queue).
void kv3301EdcaSchedule(kyr_hal* ah);
UCHAR kv3301GetTxFrame(kyr_hal* ah, PUCHAR buffer, USHORT* length);
UCHAR kv3301GetTxFlushFrame(kyr_hal* ah, PUCHAR buffer, USHORT* length);

// ---- receive -----------------------------------------------------------------------------------------

kyr_desc* kv3301GetRxDP(kyr_hal* ah);
void kv3301SetRxDP(kyr_hal* ah, kyr_desc* ds);
void kv3301SetRxFilter(kyr_hal* ah, ULONG bits);
ULONG kv3301MapRxFilter(ULONG bits);
void kv3301SetMulticastFilter(kyr_hal* ah, ULONG filter0, ULONG filter1);
void kv3301RecvData(kyr_hal* ah, PUCHAR bytes, USHORT count);

// ---- keys, GPIO and LEDs, rate tables --------------------------------------------------------------

HAL_BOOL kv3301ResetKeyCacheEntry(kyr_hal* ah, USHORT index);
HAL_BOOL kv3301SetKeyCacheEntry(kyr_hal* ah, USHORT index, const kyr_hal_keyval* key, const UCHAR* mac, ULONG xor_flag);
HAL_BOOL kv3301GpioCfgOutput(kyr_hal* ah, ULONG pin);
ULONG kv3301GpioGet(kyr_hal* ah, ULONG pin);
void kv3301SetLedState(kyr_hal* ah, ULONG state);
void kv3301LedRefresh(kyr_hal* ah);
// LED method of a product: discrete LEDs, none, or the firmware's LED mode.
enum : ULONG { KV3301_LED_DISCRETE = 0, KV3301_LED_NONE = 1, KV3301_LED_FIRMWARE = 2 };
ULONG kv3301LedMethod(USHORT vendor, USHORT product);
kyr_rate_table* kv3301GetRateTable(kyr_hal* ah, ULONG mode);

// The object's operations table.
extern const kyr_hal kv3301_template;
