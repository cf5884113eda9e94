// The register chips KV3302 and KV3303: their private record, the RF back-end table, the chip
// constants and every operation of the register-chip layer.
//
// Object layout (the common part first, then the chip's own state):
//   KV3302: kyr_hal_priv, kh_guard (attached word and call count), kyr_hal_eeprom, kh_regchip
//   KV3303: kyr_hal_priv, kyr_hal_eeprom, kh_regchip
// Both chips run one implementation; where they differ it reads the chip's constants
// (kh_regchip_desc) or the chip's own entry points.
//
// Register sequences: the reply buffer and the pending-write list are one per object. A caller
// that runs a sequence of register operations at PASSIVE_LEVEL (a PHY bracket, a queue ended by
// a flush, a read-modify-write) wraps it in kh_seq_begin / kh_seq_end, or kh_phy_open /
// kh_phy_close for a PHY sequence (they also open and close the PHY access bracket); the
// sequence then runs whole before another context's. Every register operation takes the same
// lock for itself, so single operations need no wrapping. At DISPATCH_LEVEL only RegQueue,
// RegFlush and RegWrite of a register other than a PHY register may be used.
#pragma once

#include <platform/ke.h>
#include <platform/ndis_core.h>
#include <platform/nt.h>

#include <cstddef>
#include <cstdint>

#include "kyr_hal/kyr_hal.h"
#include "kyr_hal/kyr_hal_eeprom.h"

struct kyr_desc;
struct kyr_beacon_state;
struct kyr_hal_rate_series;

// ---- register addresses -------------------------------------------------------------------------

#define KH_PHY_REG_MAX 0x3FC           // HAL registers 0x000..0x3FC are PHY registers (bytes)
#define KH_REG_PHY_ACCESS 0x680        // bit 7 set: PHY access bracket closed
#define KH_PHY_ACCESS_CLOSED 0x80
#define KH_MAC_BASE 0x9000             // MAC window: HAL register r < 0x1000 at 0x9000 + r
#define KH_DEV_ADDR_MIN 0x1000         // from here a HAL register is a device address
#define KH_EEPROM_WINDOW 0x900         // HAL registers 0x900..0x9FF read EEPROM words
#define KH_EEPROM_WINDOW_END 0x9FF
#define KH_EEPROM_DEV_BASE 0xF817      // device address of EEPROM word 0
#define KH_REG_FW_BASE 0xEE1D          // low half: firmware window base
#define KH_REG_EEPROM_OPTS 0xF81D      // EEPROM words 6 and 7 (bit 31 = bit 7 of image byte 15)
#define KH_REG_STOP_CTRL 0x8540        // KV3302 Stop writes it
#define KH_REG_RX_CTRL 0x674           // bit 0 receive all, bit 16 full-speed adapter
#define KH_REG_BEACON_CTRL 0x520       // beacon mode word | interval
#define KH_REG_STA_ID0 0x610           // station address bytes 0-3
#define KH_REG_STA_ID1 0x614           // station address bytes 4-5
#define KH_REG_BSSID0 0x618            // BSSID bytes 0-3
#define KH_REG_BSSID1 0x61C            // BSSID bytes 4-5
#define KH_REG_RF_POWER 0x3EC          // radio front-end power (PHY)
#define KH_REG_INTR_NOTICE 0x9510      // a reply starting with this address is an interrupt notice

// Register commands and messages on the message pipes.
#define KH_CMD_WRITE 0x0021
#define KH_CMD_READ 0x0022
#define KH_MSG_TYPE 0x01
#define KH_MSG_REPLY 0x90
#define KH_MSG_RETRY 0xA0
// Retries a frame needs before its report counts against the rate (see kh_recv_msg).
#define KH_RATE_STEP_MIN_RETRIES 2
#define KH_REPLY_BUF_LEN 64
#define KH_PEND_MAX 90                 // room of the pending-write list
#define KH_PEND_FLUSH_AT 9             // a queued write that would pass this flushes first

#define KH_EEPROM_IMAGE_WORDS 63       // 32-bit words read from 0x900, 0x904, ... 0x9F8
#define KH_EEPROM_IMAGE_BYTES (KH_EEPROM_IMAGE_WORDS * 4)

// EEPROM image byte offsets.
enum : ULONG {
  KH_EE_REGCODE = 2,      // u16 regulatory code
  KH_EE_RFWORD = 4,       // u16: low nibble RF type, bits 7, 9, 11, 13
  KH_EE_RFFLAGS = 6,      // u16 RF flags word
  KH_EE_MACADDR = 8,      // 6 bytes
  KH_EE_RFOPTION = 15,    // RF option byte
  KH_EE_P4_2G = 16,       // + channel - 1
  KH_EE_P0_2G = 32,
  KH_EE_USB_VENDOR = 60,  // u16
  KH_EE_USB_PRODUCT = 62, // u16
  KH_EE_BYTE75 = 75,      // PHY register 0x274 when RF word bit 13 is set
  KH_EE_ANTMAP = 78,      // u16 antenna map (KV3302 types 8, 9)
  KH_EE_P3_2G = 80,
  KH_EE_CAL5_P0 = 96,     // + point 0..14
  KH_EE_P2_2G = 112,
  KH_EE_CAL5_P3 = 128,
  KH_EE_P1_2G = 144,
  KH_EE_CAL5_P12 = 160,
};
#define KH_RFWORD_TYPE_M 0x000F
#define KH_RFWORD_TYPE4_AS_10 0x0080  // type 4 with this bit is type 10
#define KH_RFWORD_BIT9 0x0200
#define KH_RFWORD_BIT11 0x0800
#define KH_RFWORD_PHY274 0x2000       // PHY register 0x274 takes image byte 75

// Power-control byte (`powerControl`) fields.
#define KH_PC_GAIN_STATE_M 0x03
#define KH_PC_GAIN_STATE_S 0
#define KH_PC_STATE_B_M 0x0C     // powerStateB: 1 lowers P0 by 8
#define KH_PC_STATE_B_S 2
#define KH_PC_STATE_A_M 0x30     // powerStateA: 1 rescales P1..P4
#define KH_PC_STATE_A_S 4
#define KH_PC_TICK_POWER 0x40    // tick runs TxPowerControl
#define KH_PC_TICK_GAIN 0x80     // tick runs GainControl

// Power-state byte (`powerState`).
#define KH_PS_RF_OFF 0x01
#define KH_PS_DISABLED 0x02

// Rate-step flags (`rate_flags`).
#define KH_RATE_STEP_ON 0x01
#define KH_RATE_STEP_UP 0x02

// Beacon flags.
#define KH_BCN_PENDING 0x01
#define KH_BCN_REWRITE 0x02      // KV3302: beacon-interval rewrite pending

#define KH_MAX_TXQ 6
#define KH_KEYCACHE_SIZE 40
#define KH_SPLIT_BUF_LEN 4200
#define KH_BEACON_BUF_LEN 384
#define KH_TX_HDR_LEN 11         // device transmit header in front of every transmit transfer
#define KH_MIC_LEN 8

// ---- RF back-end --------------------------------------------------------------------------------

// Operations of the RF back-end chosen at attach by the EEPROM's RF type. A slot may be null;
// callers skip a null RfTick, SetRfPower or SetAntenna.
struct kh_rf_ops {
  void (*SetChannel)(kyr_hal* ah, UCHAR band, UCHAR chan, UCHAR pass);  // pass 0 full, 1 change
  void (*ApplyTxPower)(kyr_hal* ah);
  void (*TxPowerControl)(kyr_hal* ah);
  void (*GainControl)(kyr_hal* ah);
  void (*RfTick)(kyr_hal* ah);
  void (*SetRfPower)(kyr_hal* ah, UCHAR request);  // 1 on, 2 off
  void (*SetAntenna)(kyr_hal* ah, UCHAR antenna, UCHAR mode);
  void (*TxPowerTrack)(kyr_hal* ah);                // KV3303 only
};

// ---- chip constants -----------------------------------------------------------------------------

struct kh_reg_value {
  std::uint16_t reg;
  std::uint32_t value;
};

struct kh_rf_type_row {
  UCHAR type;
  void (*install)(kyr_hal* ah);  // the back-end's installer
  UCHAR bgModes;                 // GetWirelessModes answers 0x0C for this type
};

struct kh_regchip_desc {
  USHORT devid;
  const char* name;               // "kv3302" / "kv3303"
  USHORT fwWindowStart;           // 0xF00 / 0xB00
  UCHAR guarded;                  // attached word and call count guard register commands
  UCHAR numTxQueues;              // 6 / 4
  const kh_rf_type_row* rfTypes;
  UCHAR numRfTypes;
  const kh_reg_value* phyDiffs;   // the chip's values where it differs from the common PHY list
  UCHAR numPhyDiffs;
  const kh_reg_value* macHead;    // MacPreSet rows before the USB-speed step
  UCHAR numMacHead;
  const kyr_hal* tmpl;            // the chip's template
};

extern const kh_regchip_desc kh_kv3302_desc;
extern const kh_regchip_desc kh_kv3303_desc;

// ---- private state ------------------------------------------------------------------------------

// KV3302's guard of register commands.
struct kh_guard {
  volatile LONG attached;  // 1 from attach until detach begins
  volatile LONG refCount;  // call count; attach holds one
};

// Statistics block with its two level counters (reset to 20).
struct kh_stats {
  std::uint32_t ackRcvBad;
  std::uint32_t rtsBad;
  std::uint32_t rtsGood;
  std::uint32_t fcsBad;
  std::uint32_t beacons;
  std::uint32_t level[2];
};

// Antenna-diversity sample group (the receive side adds, the diversity step reads and clears).
struct kh_div_group {
  std::uint32_t sum;
  std::uint32_t count;
};

struct kh_regchip {
  const kh_regchip_desc* desc;

  // Register access.
  std::uint16_t fwWindowBase;                // low half of HAL register 0xEE1D
  std::uint8_t replyBuf[KH_REPLY_BUF_LEN];   // last register reply
  std::uint32_t replyLen;
  std::uint16_t pendCount;                   // pending-write list
  std::uint16_t pendAddr[KH_PEND_MAX];
  std::uint16_t pendVal[KH_PEND_MAX];
  std::uint32_t msgUnknown;                  // message-in counters: unrecognised messages,
  std::uint32_t msgIntr;                     // interrupt notices,
  std::uint32_t msgReply;                    // register replies,
  std::uint32_t msgRetry;                    // transmit retry reports,
  std::uint32_t rs_retries;                  // reports of frames that needed two or more retries (rate step)
  std::uint32_t msgRetryTotal;               // sum of the reported retry counts
  KMUTEX seqLock;                            // one register sequence at a time (PASSIVE callers)
  KSPIN_LOCK pendLock;                       // the pending-write list, at any IRQL
  volatile LONG replyWanted;                 // low address of the READ in flight + 1, 0 none
  // The READ in flight, set before replyWanted: when its last ask went out, how many asks it
  // made, and whether it asks again after KH_READ_REASK_MS.
  LONG64 askAt;
  std::uint8_t askCount;
  std::uint8_t askEarly;
  std::uint8_t replySlow;                    // the last answer came later than KH_READ_PROMPT_MS
                                             // after its ask: every ask waits the full time
  // Replies of a read's earlier asks that may still come after a late answer (kh_recv_msg drops
  // them): how many, their low address, and the interrupt time past which none is waited for.
  std::uint16_t strayLo;
  volatile LONG strays;
  LONG64 strayUntil;
  volatile LONG ioErrors;                    // register accesses that failed (no reply, a failed
                                             // write, no message buffer); never reset
  volatile LONG deferredSeen;                // the transport's failed deferred writes counted in it
  struct kh_op* op;                          // operation of the context that holds seqLock
  HANDLE opOwner;                            // that context (0 none); only it reads `op`
  KSPIN_LOCK opLock;                         // dispatchOps
  struct kh_op* dispatchOps;                 // operations begun above PASSIVE_LEVEL
  ULONG phyOpen;                             // bracket value read by kh_phy_open (closed from it)
  PUCHAR phyClose;                           // the closing write's message buffer, taken at the opening
  std::uint8_t phyOpenValid;                 // kh_phy_open read it and opened the bracket
  std::uint8_t phyOpenDepth;                 // nested kh_phy_open
  std::uint8_t rfOnTries;                    // KV3302: failed tries to wake the front end

  // EEPROM image and channel power.
  union {
    std::uint32_t eeWords[KH_EEPROM_IMAGE_WORDS];
    std::uint8_t eeImage[KH_EEPROM_IMAGE_BYTES];
  };
  std::uint8_t chanPower[5];                 // P0..P4 of the current channel
  std::uint8_t powerControl;
  kh_stats stats;

  // Attach, start and stop.
  std::uint8_t bssid[6];
  std::uint8_t kh_IsUSB2_0;                  // nonzero at USB high speed
  std::uint8_t rxAntenna;                    // receive antenna
  std::uint8_t antenna2;                     // second antenna byte (RF back-end)
  std::uint8_t antennaMode;                  // 1 at attach
  std::uint8_t divPhase;                     // 0 measuring, 1 trial
  kh_div_group divGroup[2];                  // groups 1 and 2
  std::uint32_t divRefAvg[2];                // averages of the measuring phase (a1, a2)
  std::uint32_t divTrialAvg[2];              // averages of the trial phase (t1, t2)
  std::uint32_t divTrialTicks;
  std::uint32_t divMinSamples;               // 2
  NDIS_MINIPORT_TIMER powerTimer;            // KV3302
  std::uint8_t powerTimerInit;               // the timer was initialised
  std::uint8_t keyWriteRfOff;                // front end off for a key write: transmit waits for it
  volatile LONG txOnChip;                    // transfers handed over whose completion notice is due

  // Reset, channel change and power states.
  std::uint32_t powerMode;
  kh_rf_ops rfOps;
  std::uint8_t powerState;
  std::uint8_t rfType;
  std::uint8_t curBand;                      // 0 2.4 GHz, 1 5 GHz
  kyr_hal_channel curChan;
  std::uint8_t curChanNum;
  std::uint8_t inReset;

  // RF back-ends.
  std::uint8_t powerRegSet;
  std::uint8_t powerThreshold;               // 40
  std::uint8_t gainThreshold;                // 58 or 72
  std::uint8_t powerCtlCount;
  std::uint8_t gainCtlCount;
  std::uint8_t signalAvg;                    // running signal average of the BSS
  std::uint8_t signalCount;
  std::uint32_t signalSum;
  std::uint8_t synthSet;                     // KV3302 types 8, 9
  std::uint8_t powerLevel;
  std::uint8_t basePowerLevel;
  std::uint8_t synthBank;                    // 2 main table, 1 CCK table
  std::uint8_t antMapOn;
  std::uint8_t antMapUsed;
  std::uint8_t antMap[14];
  std::uint8_t trackEnable;                  // KV3303
  std::uint16_t trackCount;
  std::uint32_t sumA;
  std::uint16_t countA;
  std::uint32_t sumB;
  std::uint16_t countB;
  std::uint8_t sampleClass;
  std::uint8_t ladderTicks;
  std::uint8_t ladderLevel;

  // Transmit side.
  kyr_hal_txq txq[KH_MAX_TXQ];
  kyr_desc* txdp[KH_MAX_TXQ];
  std::uint8_t txActive[KH_MAX_TXQ];
  std::uint32_t txDoneMask;
  std::uint32_t txActivity;                  // transfers built, for the LED
  std::uint32_t acToQueue[4];                // KV3302 scheduler
  std::uint16_t backoff[4];
  std::uint16_t cw[4];
  std::uint32_t chosenQueue;                 // 255 none
  std::int16_t txopRemaining;
  std::uint32_t burst3;
  std::uint32_t burst2;
  std::uint32_t edcaPending;                 // contention registers to program
  ULONG randSeed;                            // backoff draws

  // Key cache.
  std::uint8_t keyType[KH_KEYCACHE_SIZE];    // 0xFF empty
  std::uint8_t pairType;                     // 5 none
  std::uint8_t pairIndex;                    // 0xFF none
  std::uint8_t groupType;
  std::uint8_t groupIndex;
  std::uint8_t defKeyIndex[4];
  std::uint32_t keyEnable;                   // register 0x704
  std::uint32_t keyWord2;                    // register 0x708

  // Receive side and interrupt mask.
  kyr_desc* rxdp;
  std::uint8_t splitBuf[KH_SPLIT_BUF_LEN];
  std::uint16_t splitLen;
  std::uint32_t bssFrames;
  std::uint32_t intrMask;

  // Beacons, tick and beacon-miss check.
  std::uint32_t tickCount;
  std::uint32_t beaconInterval;              // 100 at attach
  std::uint32_t beaconMode;                  // 0, 0x2000000 ad hoc, 0x1000000 access point
  std::uint16_t bmissThreshold;              // 10 at attach
  std::uint8_t bmissTicks;
  std::uint8_t bmissCount;
  std::uint8_t beaconBuf[KH_BEACON_BUF_LEN];
  std::uint16_t beaconLen;
  std::uint8_t beaconFlags;
  std::uint32_t ditherState;
  std::uint32_t ditherCount;

  // GPIO, radio switch and LEDs.
  std::uint32_t ledState;
  std::uint8_t switchInput;
  std::uint8_t radioOff;
  std::uint8_t ledOn;
  std::uint32_t ledBlinkCount;
  std::uint32_t ledPassCount;

  // Rate step.
  std::uint8_t rate_flags;
  std::uint8_t rate_cur;
  std::uint32_t rs_frames;                   // transfers since the last step
  std::uint8_t rs_calls;
  std::uint8_t rs_window;
  std::uint8_t rs_good;
  std::uint8_t rs_bad;
};

struct kv3302_hal {
  kyr_hal_priv priv;
  kh_guard guard;
  kyr_hal_eeprom ee;
  kh_regchip rc;
};

struct kv3303_hal {
  kyr_hal_priv priv;
  kyr_hal_eeprom ee;
  kh_regchip rc;
};

inline bool kh_is_kv3302(const kyr_hal* ah) { return KYR_HAL_PRIV(ah)->ah_devid == KYR_HAL_DEVID_KV3302; }
inline kh_regchip* kh_rc(kyr_hal* ah) {
  return kh_is_kv3302(ah) ? &reinterpret_cast<kv3302_hal*>(ah)->rc : &reinterpret_cast<kv3303_hal*>(ah)->rc;
}
inline kh_guard* kh_guard_of(kyr_hal* ah) {
  return kh_is_kv3302(ah) ? &reinterpret_cast<kv3302_hal*>(ah)->guard : nullptr;
}
inline std::uint16_t kh_ee16(const kh_regchip* rc, ULONG offset) {
  return static_cast<std::uint16_t>(rc->eeImage[offset] | rc->eeImage[offset + 1] << 8);
}

// =================================================================================================
// Register access (one implementation; the named entry points of each chip call it)
// =================================================================================================

// A READ whose reply does not come is sent again, up to KH_READ_TRIES times in all (the reply,
// not the device, is what gets lost most often); a read that got no reply (or could not be sent)
// answers FALSE with the value 0 and counts an I/O error. Writes, queues and flushes that fail
// count one too (ioErrors, the adapter's total).
#define KH_READ_TRIES 3
// A lost reply costs its read a short wait: while the chip answers promptly (its last answer came
// within KH_READ_PROMPT_MS of its ask), each ask but the last waits KH_READ_REASK_MS, far past the
// few milliseconds in which it answers, and the last the transport's full 2 s. A chip that answers
// later than that gets the full wait on every ask, so that no READ is sent again while its reply
// is only late: a late reply would answer a later READ of the same register with an old value.
#define KH_READ_REASK_MS 250
#define KH_READ_PROMPT_MS 50

// An operation that must know whether its own register traffic reached the chip (attach, reset,
// a key set, switching the front end). kh_op_begin opens a register sequence (kh_seq_begin) and
// from then on charges every failed access this context makes to `op`; failures of other
// contexts (the tick, the transmit side, a DPC on the operation's thread) are not its. A context
// is a thread at an IRQL: at PASSIVE_LEVEL the thread holding the sequence lock, above it the
// thread its processor runs. At PASSIVE_LEVEL a write is made at once, so its own failure is seen
// here; above it a write is handed to the transport's deferred writes, whose later failures the
// transport reports to the hang check (they count for the adapter, not for an operation).
struct kh_op {
  kh_op* outer;     // the enclosing operation of the same context, or null
  kh_op* next;      // above PASSIVE_LEVEL: the next operation in dispatchOps
  HANDLE owner;     // the thread that runs it
  LONG failed;      // accesses of this operation that failed
  bool registered;  // begun at PASSIVE_LEVEL (under the sequence lock)
};
void kh_op_begin(kyr_hal* ah, kh_op* op);
// Ends the operation and its sequence: TRUE when none of its accesses failed. The failures of a
// nested operation are its outer operation's too.
HAL_BOOL kh_op_end(kyr_hal* ah, kh_op* op);
HAL_BOOL kh_reg_read(kyr_hal* ah, ULONG reg, ULONG* value);
void kh_reg_write(kyr_hal* ah, ULONG reg, ULONG value);
void kh_reg_queue(kyr_hal* ah, ULONG reg, ULONG value);
void kh_reg_flush(kyr_hal* ah);
UCHAR kh_recv_msg(kyr_hal* ah, PUCHAR msg, USHORT length);
// Register sequences (see the top of this header). kh_phy_open returns with the bracket open.
void kh_seq_begin(kyr_hal* ah);
void kh_seq_end(kyr_hal* ah);
void kh_phy_open(kyr_hal* ah);
void kh_phy_close(kyr_hal* ah);
// KV3302 call count: kh_ref_take answers FALSE (and takes nothing) once detach has begun when
// `need_attached` is set; KV3303 always answers TRUE.
BOOLEAN kh_ref_take(kyr_hal* ah, BOOLEAN need_attached);
void kh_ref_drop(kyr_hal* ah);
// Register-access set-up of a new object (locks); the chip's attach calls it.
void kh_regchip_init(kyr_hal* ah, const kh_regchip_desc* desc);

void kv3302RegRead(kyr_hal* ah, ULONG reg, ULONG* value);
void kv3302RegWrite(kyr_hal* ah, ULONG reg, ULONG value);
void kv3302RegQueue(kyr_hal* ah, ULONG reg, ULONG value);
void kv3302RegFlush(kyr_hal* ah);
UCHAR kv3302RecvMsg(kyr_hal* ah, PUCHAR msg, USHORT length);
void kv3303RegRead(kyr_hal* ah, ULONG reg, ULONG* value);
void kv3303RegWrite(kyr_hal* ah, ULONG reg, ULONG value);
void kv3303RegQueue(kyr_hal* ah, ULONG reg, ULONG value);
void kv3303RegFlush(kyr_hal* ah);
UCHAR kv3303RecvMsg(kyr_hal* ah, PUCHAR msg, USHORT length);

// =================================================================================================
// EEPROM image and transmit-power calibration
// =================================================================================================

// Reads the 63 image words through the EEPROM window; FALSE at the first word that got no value.
HAL_BOOL kyr_hal_eeprom_read_image(kyr_hal* ah);
// The EEPROM regulatory value from the image's regulatory code, by the chip's rules.
USHORT kyr_hal_eeprom_regcode(kyr_hal* ah);
// The table behind it (146 rows of {code, country}); row 73 differs between the chips.
struct kh_regcode_row {
  std::uint32_t code;
  std::uint16_t country;
};
#define KH_REGCODE_ROWS 146
const kh_regcode_row* kh_regcode_table(USHORT devid);
// P0..P4 for a channel of band 0 (2.4 GHz) or 1 (5 GHz), with the power-control adjustments.
void kyr_hal_chan_power(kyr_hal* ah, UCHAR band, UCHAR chan);
void kyr_hal_chan_power_reduced(kyr_hal* ah, UCHAR band, UCHAR chan, LONG reduce_p1_p4, ULONG reduce_p0);
HAL_BOOL kv3302EepromRead(kyr_hal* ah, ULONG offset, USHORT* value);  // slot 128
HAL_BOOL kv3303EepromRead(kyr_hal* ah, ULONG offset, USHORT* value);
void kv3302ResetStats(kyr_hal* ah);  // slot 11
void kv3303ResetStats(kyr_hal* ah);

// =================================================================================================
// PHY initialisation
// =================================================================================================

void kv3302PhyInit(kyr_hal* ah);
void kv3303PhyInit(kyr_hal* ah);
// The common list (KV3302 values); 123 rows before the conditional 0x274 and 15 after it.
#define KH_PHYINIT_HEAD 123
#define KH_PHYINIT_TAIL 15
extern const kh_reg_value kh_phyinit_list[KH_PHYINIT_HEAD + KH_PHYINIT_TAIL];
// MacPreSet rows after the 0x630 step, the same on both chips.
#define KH_MACPRESET_TAIL 18
extern const kh_reg_value kh_macpreset_tail[KH_MACPRESET_TAIL];

// =================================================================================================
// Attach, start and stop
// =================================================================================================

kyr_hal* kv3302NewState(USHORT devid, kyr_softc* sc, ULONG config, kyrusb_softc* usb, HAL_STATUS* status);
kyr_hal* kv3303NewState(USHORT devid, kyr_softc* sc, ULONG config, kyrusb_softc* usb, HAL_STATUS* status);
kyr_hal* kv3302Attach(USHORT devid, kyr_softc* sc, ULONG config, kyrusb_softc* usb, HAL_STATUS* status);
kyr_hal* kv3303Attach(USHORT devid, kyr_softc* sc, ULONG config, kyrusb_softc* usb, HAL_STATUS* status);
void kv3302Detach(kyr_hal* ah);  // slot 1
void kv3303Detach(kyr_hal* ah);
NTSTATUS kv3302Start(kyr_hal* ah);   // transport hooks
NTSTATUS kv3303Start(kyr_hal* ah);
void kv3302Stop(kyr_hal* ah);
void kv3303Stop(kyr_hal* ah);
void kv3302MacPreSet(kyr_hal* ah);
void kv3303MacPreSet(kyr_hal* ah);
void kv3302FillCapabilities(kyr_hal* ah);
void kv3303FillCapabilities(kyr_hal* ah);
HAL_STATUS kv3302GetCapability(kyr_hal* ah, ULONG type, ULONG subtype, ULONG* result);  // 53
HAL_STATUS kv3303GetCapability(kyr_hal* ah, ULONG type, ULONG subtype, ULONG* result);
void kv3302GetMacAddress(kyr_hal* ah, UCHAR* mac);                      // 56
HAL_BOOL kv3302SetMacAddress(kyr_hal* ah, const UCHAR* mac);            // 57
HAL_BOOL kv3303SetMacAddress(kyr_hal* ah, const UCHAR* mac);
void kv3302GetBssIdMask(kyr_hal* ah, UCHAR* mask);                      // 58
HAL_BOOL kv3302SetBssIdMask(kyr_hal* ah, const UCHAR* mask);            // 59
HAL_BOOL kv3302SetTxPowerLevel(kyr_hal* ah, USHORT level, HAL_STATUS* status);  // 60
void kv3302WriteAssocId(kyr_hal* ah, const UCHAR* bssid, USHORT aid);  // 65
void kv3303WriteAssocId(kyr_hal* ah, const UCHAR* bssid, USHORT aid);
HAL_BOOL kv3302SetRadioMode(kyr_hal* ah, ULONG mode, ULONG* value);    // 88
HAL_BOOL kv3302WriteRegister(kyr_hal* ah, ULONG reg, ULONG value);     // 89
HAL_BOOL kv3302GetChannelEdges(kyr_hal* ah, USHORT flags, USHORT* low, USHORT* high);  // 126
// Also KV3301's slot 126: reads the EEPROM block of whatever chip the object is.
HAL_BOOL kv3303GetChannelEdges(kyr_hal* ah, USHORT flags, USHORT* low, USHORT* high);
ULONG kv3302GetWirelessModes(kyr_hal* ah);  // 127
ULONG kv3303GetWirelessModes(kyr_hal* ah);
SHORT kv3302GetNoiseAdjust(kyr_hal* ah, kyr_hal_channel* chan);  // noise hook
SHORT kv3303GetNoiseAdjust(kyr_hal* ah, kyr_hal_channel* chan);
// Receive-antenna diversity, run by the tick with the tick number.
void kv3302AntennaDiversity(kyr_hal* ah, ULONG tick);
void kv3303AntennaDiversity(kyr_hal* ah, ULONG tick);
void kv3302SwitchAntenna(kyr_hal* ah);
void kv3303SwitchAntenna(kyr_hal* ah);
// KV3302 power timer: armed for 10 ms by the key-cache write; wakes the front end again.
void kv3302ArmPowerTimer(kyr_hal* ah);
void kv3302PowerTimer(PVOID s1, PVOID context, PVOID s2, PVOID s3);
void kv3302PowerWork(PVOID context, NDIS_HANDLE work_item);

// The chips' templates (header words and all 138 slots).
extern const kyr_hal kv3302_template;
extern const kyr_hal kv3303_template;

// =================================================================================================
// Reset, channel change and power states
// =================================================================================================

HAL_BOOL kv3302Reset(kyr_hal* ah, ULONG opmode, kyr_hal_channel* chan, ULONG cwidth, UCHAR b1, UCHAR b2, ULONG ext,
                     ULONG chanchange, HAL_STATUS* status);  // slot 2
HAL_BOOL kv3303Reset(kyr_hal* ah, ULONG opmode, kyr_hal_channel* chan, ULONG cwidth, UCHAR b1, UCHAR b2, ULONG ext,
                     ULONG chanchange, HAL_STATUS* status);
HAL_BOOL kv3302PhyDisable(kyr_hal* ah);  // slot 3
HAL_BOOL kv3303PhyDisable(kyr_hal* ah);
HAL_BOOL kv3302Disable(kyr_hal* ah);     // slot 4
HAL_BOOL kv3303Disable(kyr_hal* ah);
HAL_BOOL kv3302SetPowerMode(kyr_hal* ah, ULONG mode, ULONG setchip);  // slot 96
HAL_BOOL kv3303SetPowerMode(kyr_hal* ah, ULONG mode, ULONG setchip);
HAL_BOOL kv3302Wake(kyr_hal* ah);
HAL_BOOL kv3303Wake(kyr_hal* ah);
// Requests modulo 4: 0 awake, 1 radio off, 3 disable, 2 refused.
HAL_BOOL kv3302SetPowerState(kyr_hal* ah, UCHAR request);
HAL_BOOL kv3303SetPowerState(kyr_hal* ah, UCHAR request);

// =================================================================================================
// RF back-ends, rate tables and rate steps (built with the chips' radio programming)
// =================================================================================================

void kv3302RfAttachType4(kyr_hal* ah);
void kv3302RfAttachType5(kyr_hal* ah);
void kv3302RfAttachType8(kyr_hal* ah);
void kv3302RfAttachType9(kyr_hal* ah);
void kv3302RfAttachType10(kyr_hal* ah);
void kv3303RfAttachType4(kyr_hal* ah);
void kv3303RfAttachType5(kyr_hal* ah);
void kv3303RfAttachType10(kyr_hal* ah);
void kv3303RfAttachType13(kyr_hal* ah);

void kv3302RfSetChannelType4(kyr_hal* ah, UCHAR band, UCHAR chan, UCHAR pass);
void kv3302RfSetChannelType5(kyr_hal* ah, UCHAR band, UCHAR chan, UCHAR pass);
void kv3302RfSetChannelType8(kyr_hal* ah, UCHAR band, UCHAR chan, UCHAR pass);
void kv3302RfSetChannelType9(kyr_hal* ah, UCHAR band, UCHAR chan, UCHAR pass);
void kv3302RfSetChannelType10(kyr_hal* ah, UCHAR band, UCHAR chan, UCHAR pass);
void kv3302RfApplyTxPower(kyr_hal* ah);
void kv3302RfTxPowerControl(kyr_hal* ah);
void kv3302RfGainControl(kyr_hal* ah);
void kv3302RfSynthBankSwitch(kyr_hal* ah);
void kv3302RfPowerA(kyr_hal* ah, UCHAR request);
void kv3302RfPowerB(kyr_hal* ah, UCHAR request);
void kv3302RfAntennaA(kyr_hal* ah, UCHAR antenna, UCHAR mode);
void kv3302RfAntennaB(kyr_hal* ah, UCHAR antenna, UCHAR mode);
void kv3302RfAntennaC(kyr_hal* ah, UCHAR antenna, UCHAR mode);
void kv3302TickRfOps(kyr_hal* ah);

void kv3303RfSetChannelType4(kyr_hal* ah, UCHAR band, UCHAR chan, UCHAR pass);
void kv3303RfSetChannelType5(kyr_hal* ah, UCHAR band, UCHAR chan, UCHAR pass);
void kv3303RfSetChannelType10(kyr_hal* ah, UCHAR band, UCHAR chan, UCHAR pass);
void kv3303RfSetChannelType13(kyr_hal* ah, UCHAR band, UCHAR chan, UCHAR pass);
void kv3303RfApplyTxPower(kyr_hal* ah);
void kv3303RfTxPowerControl(kyr_hal* ah);
void kv3303RfGainLadderAB(kyr_hal* ah);
void kv3303RfGainLadderB(kyr_hal* ah);
void kv3303RfGainLadderC(kyr_hal* ah);
void kv3303RfPowerA(kyr_hal* ah, UCHAR request);
void kv3303RfPowerC(kyr_hal* ah, UCHAR request);
void kv3303RfAntennaA(kyr_hal* ah, UCHAR antenna, UCHAR mode);
void kv3303RfAntennaB(kyr_hal* ah, UCHAR antenna, UCHAR mode);
void kv3303RfPowerTrack(kyr_hal* ah);
void kv3303RfPowerTrackFine(kyr_hal* ah);
void kv3303RfTick10(kyr_hal* ah);
void kv3303RfTick20(kyr_hal* ah);
void kv3303RfTick64(kyr_hal* ah);

kyr_rate_table* kv3302GetRateTable(kyr_hal* ah, ULONG mode);  // slot 0
kyr_rate_table* kv3303GetRateTable(kyr_hal* ah, ULONG mode);
// Current transmit rate code (computed and cached when not chosen yet).
UCHAR kv3302CurrentRate(kyr_hal* ah);
UCHAR kv3303CurrentRate(kyr_hal* ah);
void kv3302RateStep(kyr_hal* ah);
void kv3303RateStep(kyr_hal* ah);

// =================================================================================================
// Transmit and receive sides, beacons, tick, beacon-miss check, key cache, GPIO and LEDs
// =================================================================================================

LONG kv3302SetupTxQueue(kyr_hal* ah, ULONG type, const kyr_hal_txq_info* info);  // 20
LONG kv3303SetupTxQueue(kyr_hal* ah, ULONG type, const kyr_hal_txq_info* info);
HAL_BOOL kv3302SetTxQueueProps(kyr_hal* ah, ULONG q, const kyr_hal_txq_info* info);  // 21
HAL_BOOL kv3303SetTxQueueProps(kyr_hal* ah, ULONG q, const kyr_hal_txq_info* info);
HAL_BOOL kv3302GetTxQueueProps(kyr_hal* ah, ULONG q, kyr_hal_txq_info* info);  // 22
HAL_BOOL kv3303GetTxQueueProps(kyr_hal* ah, ULONG q, kyr_hal_txq_info* info);
HAL_BOOL kv3302ResetTxQueue(kyr_hal* ah, ULONG q);  // 24
kyr_desc* kv3302GetTxDP(kyr_hal* ah, ULONG q);      // 25
kyr_desc* kv3303GetTxDP(kyr_hal* ah, ULONG q);
HAL_BOOL kv3302SetTxDP(kyr_hal* ah, ULONG q, kyr_desc* ds);  // 26
HAL_BOOL kv3303SetTxDP(kyr_hal* ah, ULONG q, kyr_desc* ds);
ULONG kv3302NumTxPending(kyr_hal* ah, ULONG q);  // 27
ULONG kv3303NumTxPending(kyr_hal* ah, ULONG q);
HAL_BOOL kv3302StartTxDma(kyr_hal* ah, ULONG q);  // 28
HAL_BOOL kv3303StartTxDma(kyr_hal* ah, ULONG q);
HAL_BOOL kv3302StopTxDma(kyr_hal* ah, ULONG q);   // 29
HAL_BOOL kv3303StopTxDma(kyr_hal* ah, ULONG q);
HAL_BOOL kv3302SetupTxDesc(kyr_hal* ah, kyr_desc* ds, ULONG pktlen, ULONG hdrlen, ULONG type, ULONG txpower,
                           ULONG rate0, ULONG tries0, ULONG keyix, ULONG antmode, ULONG flags, ULONG rtsrate,
                           ULONG rtsdur);  // 31
HAL_BOOL kv3303SetupTxDesc(kyr_hal* ah, kyr_desc* ds, ULONG pktlen, ULONG hdrlen, ULONG type, ULONG txpower,
                           ULONG rate0, ULONG tries0, ULONG keyix, ULONG antmode, ULONG flags, ULONG rtsrate,
                           ULONG rtsdur);
void kv3302GetTxIntrQueue(kyr_hal* ah, ULONG* mask);  // 36
void kv3303GetTxIntrQueue(kyr_hal* ah, ULONG* mask);
HAL_BOOL kv3302SetupTxDescShort(kyr_hal* ah, kyr_desc* ds, ULONG pktlen, ULONG type, ULONG txpower, ULONG keyix,
                                ULONG antmode, ULONG flags, PVOID mic_key);  // 111
HAL_BOOL kv3303SetupTxDescShort(kyr_hal* ah, kyr_desc* ds, ULONG pktlen, ULONG type, ULONG txpower, ULONG keyix,
                                ULONG antmode, ULONG flags, PVOID mic_key);
HAL_BOOL kv3302SetupTxRateSeries(kyr_hal* ah, kyr_desc* ds, kyr_desc* last, ULONG durflag, ULONG rtsrate,
                                 ULONG rtsdur, const kyr_hal_rate_series* series, ULONG nseries, ULONG flags);  // 112
HAL_BOOL kv3303SetupTxRateSeries(kyr_hal* ah, kyr_desc* ds, kyr_desc* last, ULONG durflag, ULONG rtsrate,
                                 ULONG rtsdur, const kyr_hal_rate_series* series, ULONG nseries, ULONG flags);
UCHAR kv3302GetTxFrame(kyr_hal* ah, PUCHAR buffer, USHORT* length);  // transport hook
UCHAR kv3303GetTxFrame(kyr_hal* ah, PUCHAR buffer, USHORT* length);
void kv3302SelectTxQueue(kyr_hal* ah);
void kv3302ProgramEdca(kyr_hal* ah);
void kv3302StartBeacon(kyr_hal* ah, ULONG q);
void kv3303StartBeacon(kyr_hal* ah, ULONG q);

kyr_desc* kv3302GetRxDP(kyr_hal* ah);  // 38
kyr_desc* kv3303GetRxDP(kyr_hal* ah);
void kv3302SetRxDP(kyr_hal* ah, kyr_desc* ds);  // 39
void kv3303SetRxDP(kyr_hal* ah, kyr_desc* ds);
void kv3302SetRxFilter(kyr_hal* ah, ULONG bits);  // 48
void kv3303SetRxFilter(kyr_hal* ah, ULONG bits);
ULONG kv3302GetInterrupts(kyr_hal* ah);  // 109
ULONG kv3303GetInterrupts(kyr_hal* ah);
ULONG kv3302SetInterrupts(kyr_hal* ah, ULONG mask);  // 110
ULONG kv3303SetInterrupts(kyr_hal* ah, ULONG mask);
void kv3302RecvData(kyr_hal* ah, PUCHAR bytes, USHORT count);  // transport hook
void kv3303RecvData(kyr_hal* ah, PUCHAR bytes, USHORT count);

void kv3302BeaconInit(kyr_hal* ah, ULONG nexttbtt, ULONG intval);  // 103
void kv3303BeaconInit(kyr_hal* ah, ULONG nexttbtt, ULONG intval);
void kv3302SetStationBeaconTimers(kyr_hal* ah, const kyr_beacon_state* bs);  // 104
void kv3303SetStationBeaconTimers(kyr_hal* ah, const kyr_beacon_state* bs);
void kv3302Tick(kyr_hal* ah);  // transport hooks
void kv3303Tick(kyr_hal* ah);
UCHAR kv3302CheckBeaconMiss(kyr_hal* ah);
UCHAR kv3303CheckBeaconMiss(kyr_hal* ah);
void kv3302CopyBeacon(kyr_hal* ah, const UCHAR* frame, USHORT length);
void kv3303CopyBeacon(kyr_hal* ah, const UCHAR* frame, USHORT length);

HAL_BOOL kv3302ResetKeyCacheEntry(kyr_hal* ah, USHORT index);  // 92
HAL_BOOL kv3303ResetKeyCacheEntry(kyr_hal* ah, USHORT index);
HAL_BOOL kv3302SetKeyCacheEntry(kyr_hal* ah, USHORT index, const kyr_hal_keyval* key, const UCHAR* mac,
                                ULONG flag);  // 94
HAL_BOOL kv3303SetKeyCacheEntry(kyr_hal* ah, USHORT index, const kyr_hal_keyval* key, const UCHAR* mac, ULONG flag);

HAL_BOOL kv3302GpioCfgOutput(kyr_hal* ah, ULONG pin);  // 66 and 130
HAL_BOOL kv3303GpioCfgOutput(kyr_hal* ah, ULONG pin);
ULONG kv3302GpioGet(kyr_hal* ah, ULONG pin);  // 68 and 132
ULONG kv3303GpioGet(kyr_hal* ah, ULONG pin);
void kv3302SetLedState(kyr_hal* ah, ULONG state);  // 62
void kv3303SetLedState(kyr_hal* ah, ULONG state);
UCHAR kv3302PollRadioSwitch(kyr_hal* ah);  // transport hook
UCHAR kv3303PollRadioSwitch(kyr_hal* ah);
UCHAR kv3302ReadSwitch(kyr_hal* ah, ULONG pin);
UCHAR kv3303ReadSwitch(kyr_hal* ah, ULONG pin);
void kv3302LedDrive(kyr_hal* ah);
void kv3303LedDrive(kyr_hal* ah);
// The three LED wirings (KV3302 adapters are wired the same ways).
void kv3303LedMethodA(kyr_hal* ah);  // register 0x644, blinking
void kv3303LedMethodB(kyr_hal* ah);  // processor port 0x44C4, steady
void kv3303LedMethodC(kyr_hal* ah);  // register 0x85C0, steady
