// KV3301 object life: attach, detach, reset onto a channel, power requests, address and identity
// operations, and the transport hooks Start, Stop, Tick and CheckBeaconMiss.
#include <cstring>

#include "kyr_hal/kv3301/kv3301.h"
#include "kyr_hal/kyr_hal_params.h"
#include "kyr_hal/kyr_hal_template.h"
#include "kyr_hal/regchip/kh_regchip.h"
#include "usb/kyrusb.h"

namespace {

// Plays two parts: NewState copies it as the initial BSSID mask, and WriteAssocId compares against
// it, since a broadcast BSSID must not open a connection.
constexpr UCHAR kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr ULONG kRegdomainTries = 11;
// Inclusive lower limit: SetSlotTime accepts 6 and refuses 5.
constexpr ULONG kSlotMinUs = 6;
// CheckBeaconMiss raises any smaller threshold to this, so the 10 that attach sets acts as 20,
// while a threshold of 30 stays 30.
constexpr ULONG kBmissFloor = 20;


// Channel flags -> device channel flags (word 1 of command 53).
struct FlagMap {
  ULONG chan;
  ULONG device;
};
constexpr FlagMap kChanFlagMap[] = {
    {0x2, 0x1},       {KYR_CHAN_TURBO, 0x100},  {KYR_CHAN_CCK, 0x200},     {KYR_CHAN_OFDM, 0x400},
    {KYR_CHAN_2GHZ, 0x1000}, {KYR_CHAN_5GHZ, 0x2000}, {KYR_CHAN_PASSIVE, 0x10}, {KYR_CHAN_XR, 0x800},
    {KYR_CHAN_HALF, 0x10000}, {KYR_CHAN_QUARTER, 0x20000},
};

// Rate sets of the firmware's connection (802.11 rate bytes, 0x80 = basic).
constexpr UCHAR kRatesTurbo[] = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
// The low seven bits count units of 500 kb/s: 0x82 is 1 Mb/s and basic, 0x0B is 5.5 Mb/s and not
// basic.
constexpr UCHAR kRatesCck[] = {0x82, 0x84, 0x0B, 0x16};
// The four CCK rates come first, marked basic, followed by the eight OFDM rates from 6 to 54 Mb/s,
// none of them basic.
constexpr UCHAR kRatesOfdm[] = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x18, 0x30, 0x48, 0x12, 0x24, 0x60, 0x6C};

// Noise adjustment by frequency: the first row whose threshold lies below the channel.
struct NoiseRow {
  USHORT mhz;
  SHORT adjust;
};
// Rows must stay in descending order, because the lookup stops at the first match; a lower
// threshold placed earlier would hide the rows after it.
constexpr NoiseRow kNoiseAdjust[] = {{5790, 11}, {5730, 10}, {5690, 9}, {5660, 8}, {5610, 7}, {5530, 5},
                                     {5450, 4},  {5379, 2},  {5209, 0}, {3000, 1}, {0, 0}};

bool IsTurbo(const kyr_hal_channel& c) { return (c.channelFlags & KYR_CHAN_TURBO) != 0; }

// Each matching row adds its device bit, and flags without a row are dropped. A channel that
// matches just the CCK and 2 GHz rows gives 0x200 | 0x1000 = 0x1200.
ULONG DeviceChanFlags(ULONG flags) {
  ULONG d = 0;
  for (const FlagMap& m : kChanFlagMap)
    if (flags & m.chan) d |= m.device;
  return d;
}

// Bit 0x100 must be set together with one of 0x40, 0x10000, 0x20000 or 0x40000. Comparing with the
// whole pair matters: a plain nonzero test would accept 0x40 alone.
bool Is5GhzOfdm(ULONG f) {
  return (f & 0x140) == 0x140 || (f & 0x10100) == 0x10100 || (f & 0x20100) == 0x20100 || (f & 0x40100) == 0x40100;
}

void InstallHooks(kyr_hal* ah, kyrusb_softc* usb) {
  usb->HalHandle = ah;
  usb->GetTxFrame = kv3301GetTxFrame;
  usb->GetTxFlushFrame = kv3301GetTxFlushFrame;
  usb->RecvData = kv3301RecvData;
  usb->RecvMsg = kv3301RecvMsg;
  usb->Tick = kv3301Tick;
  usb->Start = kv3301Start;
  usb->Stop = kv3301Stop;
  usb->CheckBeaconMiss = kv3301CheckBeaconMiss;
  usb->PollRadioSwitch = nullptr;
  usb->Restart = kv3301TransportRestarted;
}

// The pointers are cleared before the wait, so no new pass can pick up a hook once the wait is
// over. State that the hooks use may be freed only after this returns.
void ClearHooks(kyrusb_softc* usb) {
  usb->HalHandle = nullptr;
  usb->GetTxFrame = nullptr;
  usb->GetTxFlushFrame = nullptr;
  usb->RecvData = nullptr;
  usb->RecvMsg = nullptr;
  usb->Tick = nullptr;
  usb->Start = nullptr;
  usb->Stop = nullptr;
  usb->CheckBeaconMiss = nullptr;
  usb->PollRadioSwitch = nullptr;
  usb->Restart = nullptr;
  // The transport's thread may be inside a hook now: what the hooks use outlives that pass.
  kyrusb_wait_hooks_idle(usb);
}

// The outgoing message pipe stops here too, so a caller that still has commands to send must send
// them first, as kv3301Stop does.
void StopPipes(kyr_softc* sc) {
  kyrusb_stop_tx(sc);
  kyrusb_stop_rx(sc);
  kyrusb_stop_msgout(sc);
  kyrusb_stop_msgin(sc);
}

// Each device gets its own copy of the template, so the GetNoiseAdjust pointer that attach sets
// later does not touch the shared table. The block belongs to attach until it succeeds, and Detach
// frees it.
kv3301_hal* NewState(USHORT devid, kyr_softc* sc, ULONG config, kyrusb_softc* usb) {
  auto* h = static_cast<kv3301_hal*>(kyr_hal_malloc(nullptr, sizeof(kv3301_hal)));
  if (h == nullptr) return nullptr;
  h->priv.ah = kv3301_template;
  h->priv.ah.ah_sc = sc;
  h->priv.ah.ah_config = config;
  h->priv.ah.ah_usb = usb;
  h->priv.ah_devid = devid;
  h->priv.ah_subrev = 0;
  h->priv.ah_caps.txPowerS16 = 63;
  std::memcpy(h->priv.ah_addr.bssid_mask, kBroadcast, 6);
  // An auto-reset event that starts signalled: the first waiter passes at once, and each later one
  // needs the event to be set again.
  KeInitializeEvent(&h->query_gate, SynchronizationEvent, TRUE);
  return h;
}

// Calibration comes from constants, not from the device. Every entry gets the same calWord, and
// only the 11b and 11g frequency lists are filled here.
void FixedEeprom(kv3301_hal* h) {
  h->ee.ee_version = KYR_HAL_EEPROM_VERSION_DEFAULT;
  kv3301_eeprom_cal& c = h->cal;
  c.numChannels5G = 10;
  c.numChannels11b = 3;
  c.numChannels11g = 3;
  for (kv3301_cal_entry& e : c.cal5G) e.calWord = 11;
  for (kv3301_cal_entry& e : c.cal11b) e.calWord = 11;
  for (kv3301_cal_entry& e : c.cal11g) e.calWord = 11;
  static constexpr USHORT kFreq11b[3] = {2312, 2412, 2484};
  static constexpr USHORT kFreq11g[3] = {2412, 2447, 2484};
  // Copies three 16-bit values, 6 bytes, which matches the count of 3 set above; a longer list
  // needs both the count and the destination array checked.
  std::memcpy(c.calFreq11b, kFreq11b, sizeof kFreq11b);
  std::memcpy(c.calFreq11g, kFreq11g, sizeof kFreq11g);
}

// Reads the mode bits, so it must run after attach has replaced them with the firmware's answer.
// With 11a and 11g but no 11b, wirelessModes becomes 0x01 | 0x08 = 0x09.
void FillCaps(kv3301_hal* h) {
  kyr_hal_caps& c = h->priv.ah_caps;
  c.wirelessModes = (h->ee.ee_Amode ? 0x01u : 0u) | (h->ee.ee_Bmode ? 0x04u : 0u) | (h->ee.ee_Gmode ? 0x08u : 0u);
  c.totalQueues = KV3301_NUM_TXQ;
  c.keyCacheSize = KV3301_KEYCACHE_SIZE;
  c.low5GhzChan = 4915;
  c.high5GhzChan = 6100;
  c.low2GhzChan = KYR_HAL_2GHZ_LOW_MHZ;
  c.high2GhzChan = 2500;
  c.word4 = 4;
  c.cap33 = 0;
  c.cap34 = 0;
  c.cap35 = 0;
  c.cap36 = 6;
  // Bit positions, not masks: together they make 0x13D21B before the radio switch bit is
  // considered.
  static constexpr ULONG kBits[] = {0, 1, 3, 4, 9, 12, 14, 15, 16, 17, 20};
  ULONG bits = 0;
  for (ULONG b : kBits) bits |= 1u << b;
  // Only the value 1 advertises the switch, whereas attach configures the GPIO pin for any nonzero
  // setting.
  if (kyr_hal_tunables.radioSwitch == 1) {
    bits |= 1u << KYR_HAL_CAPBIT_RFSILENT;
    h->priv.ah_rfsilentEnabled = 1;
  }
  c.capBits = bits;
}

// The current channel's rate set for command 39.
void RateSet(const kyr_hal_channel& chan, const UCHAR** rates, ULONG* count) {
  // The order of the tests decides for channels with several flags: turbo wins over CCK, and CCK
  // over OFDM. With none of the three the result is a null pointer and a count of 0, which Reset
  // passes on unchanged.
  if (chan.channelFlags & KYR_CHAN_TURBO) {
    *rates = kRatesTurbo;
    *count = sizeof kRatesTurbo;
  } else if (chan.channelFlags & KYR_CHAN_CCK) {
    *rates = kRatesCck;
    *count = sizeof kRatesCck;
  } else if (chan.channelFlags & KYR_CHAN_OFDM) {
    *rates = kRatesOfdm;
    *count = sizeof kRatesOfdm;
  } else {
    *rates = nullptr;
    *count = 0;
  }
}

}  // namespace

// ---- the operations table ---------------------------------------------------------------------

namespace {
// Starts from the common table and replaces only the slots listed, so an operation not assigned
// here keeps the common implementation.
constexpr kyr_hal MakeTemplate() {
  kyr_hal t = kyr_hal_common_template();
  kyr_hal_ops& o = t.ops;
  o.GetRateTable = kv3301GetRateTable;                 // 0
  o.Detach = kv3301Detach;                             // 1
  o.Reset = kv3301Reset;                               // 2
  o.PhyDisable = kv3301PhyDisable;                     // 3
  o.Disable = kv3301Disable;                           // 4
  o.ResetStats = kv3301ResetStats;                     // 11
  o.SetupTxQueue = kv3301SetupTxQueue;                 // 20
  o.SetTxQueueProps = kv3301SetTxQueueProps;           // 21
  o.GetTxQueueProps = kv3301GetTxQueueProps;           // 22
  o.ReleaseTxQueue = kv3301ReleaseTxQueue;             // 23
  o.ResetTxQueue = kv3301ResetTxQueue;                 // 24
  o.GetTxDP = kv3301GetTxDP;                           // 25
  o.SetTxDP = kv3301SetTxDP;                           // 26
  o.NumTxPending = kv3301NumTxPending;                 // 27
  o.StartTxDma = kv3301StartTxDma;                     // 28
  o.StopTxDma = kv3301StopTxDma;                       // 29
  o.SetupTxDesc = kv3301SetupTxDesc;                   // 31
  o.GetTxIntrQueue = kv3301GetTxIntrQueue;             // 36
  o.GetRxDP = kv3301GetRxDP;                           // 38
  o.SetRxDP = kv3301SetRxDP;                           // 39
  o.SetMulticastFilter = kv3301SetMulticastFilter;     // 44
  o.SetRxFilter = kv3301SetRxFilter;                   // 48
  o.GetCapability = kv3301GetCapability;               // 53
  o.GetMacAddress = kv3301GetMacAddress;               // 56
  o.SetMacAddress = kv3301SetMacAddress;               // 57
  o.GetBssIdMask = kv3301GetBssIdMask;                 // 58
  o.SetBssIdMask = kv3301SetBssIdMask;                 // 59
  o.SetTxPowerLevel = kv3301SetRegulatoryDomain;       // 60
  o.SetRegulatoryDomain = kv3301SetRegulatoryDomain;   // 61
  o.SetLedState = kv3301SetLedState;                   // 62
  o.WriteAssocId = kv3301WriteAssocId;                 // 65
  o.GpioCfgOutput = kv3301GpioCfgOutput;               // 66
  o.GpioGet = kv3301GpioGet;                           // 68
  o.SetSlotTime = kv3301SetSlotTime;                   // 79
  o.SetRadioMode = kv3301SetRadioMode;                 // 88
  o.ResetKeyCacheEntry = kv3301ResetKeyCacheEntry;     // 92
  o.SetKeyCacheEntry = kv3301SetKeyCacheEntry;         // 94
  o.SetPowerMode = kv3301SetPowerMode;                 // 96
  o.FlushTx = kv3301FlushTx;                           // 97
  o.BeaconInit = kv3301BeaconInit;                     // 103
  o.SetStationBeaconTimers = kv3301SetStationBeaconTimers;  // 104
  o.GetInterrupts = kv3301GetInterrupts;               // 109
  o.SetInterrupts = kv3301SetInterrupts;               // 110
  o.SetupTxDescShort = kv3301SetupTxDescShort;         // 111
  o.SetupTxRateSeries = kv3301SetupTxRateSeries;       // 112
  o.GetChannelEdges = kv3301GetChannelEdges;           // 126
  o.GetWirelessModes = kv3301GetWirelessModes;         // 127
  o.EepromRead = kv3301EepromRead;                     // 128
  o.GpioCfgOutputPriv = kv3301GpioCfgOutput;           // 130
  o.GpioGetPriv = kv3301GpioGet;                       // 132
  return t;
}
}  // namespace

const kyr_hal kv3301_template = MakeTemplate();

// ---- attach and detach --------------------------------------------------------------------------

kyr_hal* kv3301Attach(USHORT devid, kyr_softc* sc, ULONG config, kyrusb_softc* usb, HAL_STATUS* status) {
  // Nothing else refers to the block yet, so this failure returns directly. From InstallHooks on,
  // failures must go through the cleanup at the end.
  kv3301_hal* h = NewState(devid, sc, config, usb);
  if (h == nullptr) {
    if (status) *status = HAL_ENOMEM;
    return nullptr;
  }
  kyr_hal* ah = &h->priv.ah;
  HAL_STATUS st = HAL_OK;

  // The hooks go in before the message pipe starts, so that the first incoming message already
  // finds RecvMsg and HalHandle set.
  InstallHooks(ah, usb);
  kyrusb_start_msgin(sc);

  // Runs once: a failing step stores its status in st and breaks out to the shared cleanup, while
  // success returns from inside the block.
  do {
    if (!kv3301StartTarget(ah)) {
      st = HAL_EIO;
      break;
    }
    kv3301SetPowerMode(ah, 0, 1);

    h->priv.ah_macFamily = 5;
    h->priv.ah_macVersion = 9;
    h->priv.ah_macRev = 67;
    h->priv.ah_phyRev = kyr_hal_analog_rev(ah);
    h->priv.ah_analogRev = 0;

    FixedEeprom(h);
    if (!kyr_hal_eeprom_set_defaults(ah, &h->ee)) {
      st = HAL_EEBADSUM;
      break;
    }

    ULONG modes = 0, length = 0, ok = 0;
    kv3301QueryCapability(ah, KV3301_CAP_MODES, &length, &modes, sizeof modes, &ok);
    // Requires a full 4-byte answer; a short one would leave part of the mode word unset by the
    // device.
    if (!ok || length != 4) {
      st = HAL_EEBADSUM;
      break;
    }
    // The firmware's answer overrides the defaults loaded above. The turbo bits are inverted,
    // because the firmware reports support while the record stores a disable flag: 11a without
    // TURBO5 gives ee_Amode 1 and ee_turbo5Disable 1.
    h->ee.ee_Amode = (modes & KV3301_MODE_11A) ? 1 : 0;
    h->ee.ee_turbo5Disable = (modes & KV3301_MODE_TURBO5) ? 0 : 1;
    h->ee.ee_Bmode = (modes & KV3301_MODE_11B) ? 1 : 0;
    h->ee.ee_Gmode = (modes & KV3301_MODE_11G) ? 1 : 0;
    h->ee.ee_turbo2Disable = (modes & KV3301_MODE_TURBO2) ? 0 : 1;

    USHORT word = 0;
    kv3301EepromRead(ah, 1, &word);
    h->product_vendor = word;
    word = 0;
    kv3301EepromRead(ah, 64, &word);
    // A failed read leaves word at 0, so the attach goes on with product_id 1; 0xFFFF wraps to 0.
    h->product_id = (USHORT)(word + 1);

    ULONG rd = 0;
    ok = 0;
    // The tries are one request: the transport judges the device's silence from all of them.
    kyrusb_request_begin(ah->ah_sc);
    // Stops at the first answer. Unlike the mode and MAC queries, failure here does not end the
    // attach: after 11 failed tries the domain is recorded as 0.
    for (ULONG i = 0; i < kRegdomainTries && !ok; i++) kv3301QueryCapability(ah, KV3301_CAP_REGDOMAIN, &length, &rd, sizeof rd, &ok);
    kyrusb_request_end(ah->ah_sc, ok != 0 ? TRUE : FALSE);
    if (!ok) rd = 0;
    h->ee.ee_regdomain = (USHORT)rd;
    h->priv.ah_caps.eepromRegDomain = (USHORT)rd;

    FillCaps(h);
    ah->GetNoiseAdjust = kv3301GetNoiseAdjust;

    UCHAR mac[6] = {};
    ok = 0;
    kv3301QueryStatus(ah, KV3301_STATUS_MAC, &length, mac, sizeof mac, &ok);
    // The address goes through a local buffer and is copied only when exactly 6 bytes arrived, so
    // a partial answer never reaches ah_addr.
    if (!ok || length != 6) {
      st = HAL_EEBADSUM;
      break;
    }
    std::memcpy(h->priv.ah_addr.mac_addr, mac, 6);

    h->rate_cache_on = 1;
    // Zero means "not worked out yet"; kv3301TopRate fills it on first use.
    h->top_rate = 0;
    h->int_mask = 0;
    h->beacon_interval = 100;
    h->bmiss_threshold = 10;
    h->led_state = 0;
    // -1 means no connection. WriteAssocId changes it to 0, Stop puts it back, and Reset sends a
    // rate set only while it is not -1.
    h->conn_id = -1;
    h->large_frames = 0;
    h->large_count = 0;
    h->edca_queue = KV3301_EDCA_NONE;
    // No category has a queue until SetupTxQueue gives it one (0 would name queue 0 for all four).
    for (ULONG& q : h->ac_queue) q = KV3301_EDCA_NONE;
    // Means that no driver key holds the firmware's pairwise slot; 0 would not do, being a
    // possible key index.
    h->pairwise_owner = 0xFFFF;
    h->rand_seed = 0x3301;
    if (kyr_hal_tunables.radioSwitch) kv3301GpioCfgOutput(ah, 0);

    kv3301CmdResetKeyCache(ah);
    // While this is set, the next TKIP key takes its second MIC from held_mic and its index from
    // held_index, so it must start at zero.
    h->held_mic_valid = 0;
    h->flush_count = 0;
    if (status) *status = HAL_OK;
    return ah;
  } while (false);

  // Must come before Detach, whose first act is to stop the outgoing message pipe.
  kv3301CmdSimple(ah, KV3301_CMD_STOP1);
  kv3301Detach(ah);
  if (status) *status = st;
  return nullptr;
}

// The order is what makes the free possible: pipes stop, hooks are cleared and waited for, and
// only then is the state released. Both h and ah are invalid afterwards.
void kv3301Detach(kyr_hal* ah) {
  kv3301_hal* h = KV3301(ah);
  kyr_softc* sc = ah->ah_sc;
  StopPipes(sc);
  if (ah->ah_usb != nullptr) ClearHooks(ah->ah_usb);
  // This call and the next only write state fields, so they work even though the pipes are already
  // stopped.
  kv3301Disable(ah);
  kv3301SetPowerMode(ah, 1, 1);
  kyr_hal_eeprom_detach(ah, &h->ee);
  // ah lies inside this block, so freeing h releases the operations table and all per-device state
  // with it.
  kyr_hal_free(h);
}

// ---- reset and power ----------------------------------------------------------------------------

HAL_BOOL kv3301Reset(kyr_hal* ah, ULONG opmode, kyr_hal_channel* chan, ULONG, UCHAR, UCHAR, ULONG, ULONG chanchange,
                     HAL_STATUS*) {
  kv3301_hal* h = KV3301(ah);
  // An unknown channel is refused before any state changes.
  if (chan == nullptr || kyr_hal_find_channel(ah, chan) == nullptr) return FALSE;
  // Must be read before cur_chan is overwritten, as the decision below needs both the old and the
  // new channel.
  const bool was_turbo = IsTurbo(h->cur_chan);
  h->priv.ah_opmode = opmode;
  h->cur_chan = *chan;
  const ULONG flags = chan->channelFlags;
  if (chanchange) {
    if ((flags & (KYR_CHAN_2GHZ | KYR_CHAN_5GHZ)) == 0) return FALSE;
    // Drops the cached rate so that the next call works it out from the new cur_chan; otherwise
    // the old channel's rate would be returned.
    h->top_rate = 0;
    kv3301TopRate(ah);
    h->bmiss_count = 0;
  }
  const ULONG dev_flags = DeviceChanFlags(flags);
  const UCHAR ctl = kyr_hal_get_channel_ctl(ah, chan);
  const std::int8_t gain = h->cal.antennaGainMax[(flags & KYR_CHAN_5GHZ) ? 0 : 1];
  const std::int8_t reduction = kyr_hal_antenna_reduction(ah, chan, gain);
  const std::int8_t max_power = chan->maxTxPower;

  // While frames above 2,346 bytes went out in the last second, a change between two non-turbo
  // channels is not told to the firmware.
  const bool tell = h->large_frames == 0 || IsTurbo(*chan) || was_turbo;
  if (tell) {
    // Frames already queued are flushed ahead of the channel command, except when the new channel
    // is turbo.
    if (!IsTurbo(*chan)) kv3301FlushTx(ah);
    // The two signed values widen differently: a max_power of -1 is sent as 0x0000FFFF, a
    // reduction of -1 as 0xFFFFFFFF.
    const ULONG words[7] = {dev_flags, chan->channel, (ULONG)(USHORT)(SHORT)max_power, (ULONG)ctl,
                            (ULONG)(LONG)reduction, chanchange, 0};
    // A channel the firmware was not told of is not reported as set.
    if (!kv3301CmdReset(ah, words)) return FALSE;
    kv3301LedRefresh(ah);
  }
  if (!kv3301SetPowerMode(ah, 0, 1)) return FALSE;
  // Clears both the radio-off and the power-down bit, undoing an earlier PhyDisable or Disable.
  h->power_state = 0;
  if (h->conn_id != -1 && tell) {
    const UCHAR* rates = nullptr;
    ULONG count = 0;
    RateSet(*chan, &rates, &count);
    kv3301CmdSetRates(ah, h->conn_id, rates, count);
  }
  return TRUE;
}

HAL_BOOL kv3301PhyDisable(kyr_hal* ah) {
  kv3301_hal* h = KV3301(ah);
  // Leaves radio-off set and power-down clear, so calling this after Disable lifts the deeper
  // state. It only records the state; no command is sent.
  h->power_state = (UCHAR)((h->power_state | KV3301_POWER_RADIO_OFF) & ~KV3301_POWER_DOWN);
  return TRUE;
}

HAL_BOOL kv3301Disable(kyr_hal* ah) {
  KV3301(ah)->power_state |= KV3301_POWER_RADIO_OFF | KV3301_POWER_DOWN;
  return TRUE;
}

HAL_BOOL kv3301SetPowerMode(kyr_hal* ah, ULONG mode, ULONG) {
  // Recorded in the host only; the firmware is not told.
  KV3301(ah)->power_mode = mode;
  return TRUE;
}

UCHAR kv3301TopRate(kyr_hal* ah) {
  kv3301_hal* h = KV3301(ah);
  if (h->rate_cache_on && h->top_rate != 0) return h->top_rate;
  const ULONG f = h->cur_chan.channelFlags;
  // 0x18 needs CCK and 2 GHz and no 5 GHz OFDM match; all other flag combinations, even zero, get
  // 0x0C. Neither value is 0, so a filled cache cannot be mistaken for an empty one.
  UCHAR rate = ((f & KYR_CHAN_CCK) && (f & KYR_CHAN_2GHZ) && !Is5GhzOfdm(f)) ? 0x18 : 0x0C;
  h->top_rate = rate;
  return rate;
}

// ---- capabilities, identity, simple operations --------------------------------------------------

HAL_STATUS kv3301GetCapability(kyr_hal* ah, ULONG type, ULONG subtype, ULONG* result) {
  // Cases answered here leave *result untouched; only those forwarded to kyr_hal_get_capability
  // hand the pointer on.
  switch (type) {
    case 1:
      return (subtype == 0 || subtype == 2 || subtype == 4 || subtype == 5 || subtype == 127) ? HAL_OK : HAL_ENOTSUPP;
    case 2: case 3: case 22:
      return HAL_OK;
    case 4:
      return 1;
    case 5: case 16: case 17: case 19: case 26: case 27:
      return HAL_ENOTSUPP;
    case 20:
      return (KYR_HAL_PRIV(ah)->ah_caps.capBits >> KYR_HAL_CAPBIT_20) & 1u ? HAL_OK : HAL_ENOTSUPP;
    case 25:
      if (subtype == 3) return kyr_hal_tunables.radioSwitch == 1 ? HAL_OK : HAL_ENOTSUPP;
      return kyr_hal_get_capability(ah, type, subtype, result);
    default:
      return kyr_hal_get_capability(ah, type, subtype, result);
  }
}

void kv3301GetMacAddress(kyr_hal* ah, UCHAR* mac) { std::memcpy(mac, KYR_HAL_PRIV(ah)->ah_addr.mac_addr, 6); }

// Changes the host's copy only; no command goes to the firmware.
HAL_BOOL kv3301SetMacAddress(kyr_hal* ah, const UCHAR* mac) {
  std::memcpy(KYR_HAL_PRIV(ah)->ah_addr.mac_addr, mac, 6);
  return TRUE;
}

void kv3301GetBssIdMask(kyr_hal* ah, UCHAR* mask) { std::memcpy(mask, KYR_HAL_PRIV(ah)->ah_addr.bssid_mask, 6); }

HAL_BOOL kv3301SetBssIdMask(kyr_hal* ah, const UCHAR* mask) {
  std::memcpy(KYR_HAL_PRIV(ah)->ah_addr.bssid_mask, mask, 6);
  return TRUE;
}

HAL_BOOL kv3301SetRadioMode(kyr_hal*, ULONG, ULONG*) { return TRUE; }

HAL_BOOL kv3301SetRegulatoryDomain(kyr_hal* ah, USHORT value, HAL_STATUS* status) {
  ULONG r = kv3301CmdSetRegdomain(ah, value);
  if (status) *status = r;
  return r;
}

void kv3301WriteAssocId(kyr_hal* ah, const UCHAR* bssid, USHORT aid) {
  kv3301_hal* h = KV3301(ah);
  // CountBssFrame compares received frames with this copy, so it decides which frames count
  // against a beacon miss.
  std::memcpy(h->bssid, bssid, 6);
  kv3301CmdSetBssid(ah, aid, bssid);
  // The connection is created once, for the first non-broadcast address. Later addresses only send
  // the BSSID command, until Stop sets conn_id back to -1.
  if (h->conn_id == -1 && std::memcmp(bssid, kBroadcast, 6) != 0) {
    h->conn_id = 0;
    kv3301CmdCreateConn(ah);
  }
}

HAL_BOOL kv3301SetSlotTime(kyr_hal* ah, ULONG us) {
  if (us < kSlotMinUs || us > kyr_hal_clocks_to_usec(ah, 0xFFFF)) return FALSE;
  // Only 9 selects the short slot; any other accepted value, such as 10 or 20, selects the long
  // one.
  kv3301CmdSetShortSlot(ah, us == 9 ? 1 : 0);
  return TRUE;
}

// As the KV3303's, but the 2.4 GHz band is there for 11g without 11b too: the firmware may
// offer either.
HAL_BOOL kv3301GetChannelEdges(kyr_hal* ah, USHORT flags, USHORT* low, USHORT* high) {
  if ((flags & KYR_CHAN_2GHZ) && !(flags & KYR_CHAN_5GHZ) && !KV3301(ah)->ee.ee_Bmode && KV3301(ah)->ee.ee_Gmode) {
    *low = KYR_HAL_2GHZ_LOW_MHZ;
    *high = KYR_HAL_2GHZ_EDGE_HIGH_MHZ;
    return TRUE;
  }
  return kv3303GetChannelEdges(ah, flags, low, high);
}

// With all modes and both turbos the result is 0x43 | 0x04 | 0x28 = 0x6F; with both turbos
// disabled it is 0x0D.
ULONG kv3301GetWirelessModes(kyr_hal* ah) {
  const kyr_hal_eeprom& ee = KV3301(ah)->ee;
  ULONG modes = 0;
  if (ee.ee_Amode) modes |= ee.ee_turbo5Disable ? 0x01u : 0x43u;
  if (ee.ee_Bmode) modes |= 0x04u;
  if (ee.ee_Gmode) modes |= ee.ee_turbo2Disable ? 0x08u : 0x28u;
  return modes;
}

HAL_BOOL kv3301EepromRead(kyr_hal* ah, ULONG offset, USHORT* value) {
  // ok starts at 0, so a query that never answers yields the value 0 and FALSE. The offset is cut
  // to 16 bits.
  ULONG v = 0, ok = 0;
  kv3301QueryEeprom(ah, (USHORT)offset, &v, &ok);
  *value = ok ? (USHORT)v : 0;
  return ok ? TRUE : FALSE;
}

ULONG kv3301GetInterrupts(kyr_hal* ah) { return KV3301(ah)->int_mask; }

ULONG kv3301SetInterrupts(kyr_hal* ah, ULONG mask) {
  kv3301_hal* h = KV3301(ah);
  ULONG old = h->int_mask;
  h->int_mask = mask;
  // Returns the previous mask so that a caller can restore it; the mask is only kept in the host.
  return old;
}

void kv3301BeaconInit(kyr_hal* ah, ULONG, ULONG intval) { KV3301(ah)->beacon_interval = intval & 0xFFFF; }

void kv3301SetStationBeaconTimers(kyr_hal* ah, const kyr_beacon_state* bs) {
  // The record's interval word at bytes 8-11 and the beacon-miss threshold at 26-27.
  const auto* b = reinterpret_cast<const UCHAR*>(bs);
  ULONG interval;
  USHORT threshold;
  std::memcpy(&interval, b + 8, 4);
  std::memcpy(&threshold, b + 26, 2);
  kv3301_hal* h = KV3301(ah);
  h->beacon_interval = interval & 0xFFFF;
  // Stored as given; the floor of 20 is applied later, in CheckBeaconMiss.
  h->bmiss_threshold = threshold;
}

void kv3301ResetStats(kyr_hal* ah) {
  kv3301_stats& s = KV3301(ah)->stats;
  std::memset(&s, 0, sizeof s);
  // The two levels must be set after the memset, which would wipe them.
  s.ofdm_level = 20;
  s.cck_level = 20;
}

SHORT kv3301GetNoiseAdjust(kyr_hal*, kyr_hal_channel* chan) {
  // The comparison is strict: 5791 gives 11, but 5790 falls to the next row and gives 10. Channel
  // 5180 reaches the 3000 row and gives 1, and 2412 gives 0.
  for (const NoiseRow& r : kNoiseAdjust)
    if (r.mhz < chan->channel) return r.adjust;
  return 0;
}

// ---- transport hooks ----------------------------------------------------------------------------

NTSTATUS kv3301Start(kyr_hal* ah) {
  kv3301_hal* h = KV3301(ah);
  // The message pipe must be listening before StartTarget, so that the firmware's replies can be
  // received.
  kyrusb_start_msgin(ah->ah_sc);
  // The firmware starts over (after a power loss it was downloaded again): so does the
  // numbering, with START1 carrying 1.
  InterlockedExchange(&h->cmd_seq, 0);
  if (!kv3301StartTarget(ah)) return STATUS_UNSUCCESSFUL;
  // Sends the queue settings kept in the host again, since the restarted firmware has lost them.
  // Inactive queues are skipped.
  for (ULONG q = 0; q < KV3301_NUM_TXQ; q++) {
    const kyr_hal_txq& r = h->txq[q];
    if (r.type == KYR_TXQ_INACTIVE) continue;
    const ULONG words[7] = {q,
                            r.aifs,
                            kv3301WindowExponent((LONG)r.cwmin),
                            kv3301WindowExponent((LONG)r.cwmax),
                            r.qwords[2],
                            r.type,
                            kv3301QueueFlagBits(r.qflags)};
    kv3301CmdSetupTxq(ah, q, words);
  }
  return STATUS_SUCCESS;
}

void kv3301ResyncNumbering(kyr_hal* ah) {
  kyrusb_softc* usb = ah->ah_usb;
  // -1 means that no particular number is expected, and it is left that way.
  if (usb == nullptr || usb->expected_seq == -1) return;
  const LONG last = KV3301(ah)->cmd_seq;
  // The next number expected is the one after the last used: 5 gives 6, and KV3301_SEQ_MOD - 1
  // wraps to 0.
  InterlockedExchange(&usb->expected_seq, last + 1 >= (LONG)KV3301_SEQ_MOD ? 0 : last + 1);
}

void kv3301TransportRestarted(kyr_hal* ah) {
  kv3301ResyncNumbering(ah);
  // Flush frames still owed (no slot was free while the pipe was held up) were for writes the
  // restart cancelled; sent now, each would discard a frame written after it.
  InterlockedExchange(&KV3301(ah)->flush_count, 0);
}

void kv3301Stop(kyr_hal* ah) {
  kv3301_hal* h = KV3301(ah);
  // Makes the next WriteAssocId with a real address create the connection again.
  h->conn_id = -1;
  kv3301SetLedState(ah, 0);
  // Both stop commands need the outgoing message pipe, so they precede StopPipes.
  kv3301CmdSimple(ah, KV3301_CMD_STOP1);
  kv3301CmdSimple(ah, KV3301_CMD_STOP2);
  StopPipes(ah->ah_sc);
}

void kv3301Tick(kyr_hal* ah) {
  kv3301_hal* h = KV3301(ah);
  h->tick_count++;
  // The flag drops only after a whole 100-tick window without a large frame. One counted at tick
  // 130 keeps it set at tick 200; if none follows, tick 300 clears it.
  if (h->tick_count % 100 == 0) {
    if (h->large_frames && h->large_count == 0) InterlockedExchange(&h->large_frames, 0);
    InterlockedExchange(&h->large_count, 0);
  }
  if (h->tick_count % 1000 == 0) kv3301LedRefresh(ah);
}

void kv3301CountBssFrame(kyr_hal* ah, const UCHAR* frame, ULONG length) {
  kv3301_hal* h = KV3301(ah);
  // The transmitter address occupies bytes 10 to 15 of the 802.11 header, so a frame under 16
  // bytes cannot be compared.
  if (h->priv.ah_opmode != KV3301_OPMODE_STA || length < 16) return;
  // First byte 0x80 is a beacon and 0x08 a plain data frame; either one from the current BSS
  // proves that it is still there.
  if ((frame[0] == 0x80 || frame[0] == 0x08) && std::memcmp(frame + 10, h->bssid, 6) == 0)
    InterlockedIncrement(&h->bss_frames);
}

UCHAR kv3301CheckBeaconMiss(kyr_hal* ah) {
  kv3301_hal* h = KV3301(ah);
  const ULONG limit = h->bmiss_threshold > kBmissFloor ? h->bmiss_threshold : kBmissFloor;
  h->bmiss_ticks++;
  if (h->priv.ah_opmode != KV3301_OPMODE_STA) return 0;
  // Each call counts as 10 units of the interval: an interval of 100 is judged on every tenth
  // call, one of 25 on every third.
  if ((ULONG)h->bmiss_ticks * 10 >= h->beacon_interval) {
    h->bmiss_ticks = 0;
    // Reading and clearing in one step keeps a frame counted at the same moment from being lost
    // between the two.
    if (InterlockedExchange(&h->bss_frames, 0) != 0)
      h->bmiss_count = 0;
    else
      h->bmiss_count++;
  }
  // Only consecutive empty intervals add up, as one frame resets the count. With interval 100 and
  // limit 20, a miss is reported after 200 silent calls, and the count then starts again from
  // zero.
  if (h->bmiss_count >= limit) {
    h->bmiss_count = 0;
    h->bmiss_ticks = 0;
    return 1;
  }
  return 0;
}

