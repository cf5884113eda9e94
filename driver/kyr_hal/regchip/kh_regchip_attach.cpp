// Register-chip attach, detach, the transport's Start and Stop hooks, capabilities, the small
// MAC operations, transmit power level, antenna diversity and KV3302's power timer.
#include <cstring>

#include "kyr_hal/kyr_hal_params.h"
#include "kyr_hal/regchip/kh_regchip.h"
#include "kyr/kyr_usb_calls.h"
#include "usb/kyrusb.h"

namespace {

constexpr ULONG kTxPowerLimitDefault = 63;
constexpr UCHAR kAntennaModeDefault = 1;
constexpr ULONG kBeaconIntervalDefault = 100;
constexpr USHORT kBmissThresholdDefault = 10;
constexpr ULONG kDivMinSamples = 2;
constexpr ULONG kOptionMask = 0x8F;  // image byte 15: low nibble or bit 7
constexpr ULONG kEepromOptsBit31 = 0x80000000u;
constexpr ULONG kStopCtrlOptioned = 0x3F6, kStopCtrlDefault = 0x3FE;
// With 500 polls of 10000 microseconds each, kv3302Detach waits about 5 seconds at most for
// outstanding calls.
constexpr ULONG kDetachPollUs = 10000, kDetachPolls = 500;
constexpr UINT kPowerTimerMs = 10;
constexpr UCHAR kPowerWakeTries = 5;

// Capability bits the register chips set.
constexpr ULONG kCapBits = 1u << 0 | 1u << 1 | 1u << 9 | 1u << 12 | 1u << 14 | 1u << 15 | 1u << 16 | 1u << 17 | 1u << 20;

// One row serves the channels above mhz, up to and including the next higher row's mhz.
struct NoiseRow {
  USHORT mhz;
  SHORT adjust;
};
// Rows must stay in descending order, because GetNoiseAdjust takes the first one whose mhz is
// below the channel. The final zero row catches the 2 GHz channels.
constexpr NoiseRow kNoise[] = {{5790, 11}, {5730, 10}, {5690, 9}, {5660, 8}, {5610, 7}, {5530, 5},
                               {5450, 4},  {5379, 2},  {5209, 0}, {3000, 1}, {0, 0}};

// Transmit power level pairs, by level / 2: reduction of P1..P4, reduction of P0.
struct PowerRow {
  UCHAR half;
  UCHAR a;
  UCHAR b;
};
// Level 30 or 31 gives half 15 and so the pair 64, 32. Level 40 gives 0, 0, which is no reduction.
// A half without a row here gets kPowerDefault. In each row b is a / 2, rounded down.
constexpr PowerRow kPowerLevels[] = {{7, 112, 56},  {8, 109, 54}, {9, 106, 53},  {10, 104, 52}, {11, 96, 48}, {13, 80, 40},
                                     {14, 72, 36},  {15, 64, 32}, {17, 40, 20},  {18, 24, 12},  {20, 0, 0}};
constexpr PowerRow kPowerDefault = {0, 114, 57};

kh_regchip* RC(kyr_hal* ah) { return kh_rc(ah); }
kyr_hal_priv* P(kyr_hal* ah) { return KYR_HAL_PRIV(ah); }

bool OptionSet(const kh_regchip* rc) { return (rc->eeImage[KH_EE_RFOPTION] & kOptionMask) != 0; }

// Allocates the chip's own structure, whose size the caller passes, and fills its common part from
// the descriptor's template. The status is written only when the allocation fails, and it may be
// null.
kyr_hal* NewState(const kh_regchip_desc* desc, ULONG size, USHORT devid, kyr_softc* sc, ULONG config,
                  kyrusb_softc* usb, HAL_STATUS* status) {
  auto* ah = static_cast<kyr_hal*>(kyr_hal_malloc(nullptr, size));
  if (ah == nullptr) {
    if (status != nullptr) *status = HAL_ENOMEM;
    return nullptr;
  }
  *ah = *desc->tmpl;
  // The per-device fields must be set after the template copy, which would overwrite them.
  ah->ah_sc = sc;
  ah->ah_config = config;
  ah->ah_usb = usb;
  kyr_hal_priv* p = P(ah);
  p->ah_devid = devid;
  p->ah_subrev = 0;
  p->ah_caps.txPowerS16 = kTxPowerLimitDefault;
  p->ah_caps.txPowerU16 = 0;
  p->ah_osdev = kyr_hal_get_osdev(nullptr);
  std::memset(p->ah_addr.bssid_mask, 0xFF, sizeof p->ah_addr.bssid_mask);
  kh_regchip_init(ah, desc);
  return ah;
}

// Points the transport at one chip's handlers. HalHandle also records which HAL owns the hooks,
// and ClearHooks tests it before it removes anything. Without a transport there is nothing to
// install.
void InstallHooks(kyr_hal* ah, bool kv3302) {
  kyrusb_softc* usb = ah->ah_usb;
  if (usb == nullptr) return;
  usb->HalHandle = ah;
  usb->GetTxFrame = kv3302 ? kv3302GetTxFrame : kv3303GetTxFrame;
  usb->GetTxFlushFrame = nullptr;
  usb->RecvData = kv3302 ? kv3302RecvData : kv3303RecvData;
  usb->RecvMsg = kv3302 ? kv3302RecvMsg : kv3303RecvMsg;
  usb->Tick = kv3302 ? kv3302Tick : kv3303Tick;
  usb->Start = kv3302 ? kv3302Start : kv3303Start;
  usb->Stop = kv3302 ? kv3302Stop : kv3303Stop;
  usb->CheckBeaconMiss = kv3302 ? kv3302CheckBeaconMiss : kv3303CheckBeaconMiss;
  usb->PollRadioSwitch = kv3302 ? kv3302PollRadioSwitch : kv3303PollRadioSwitch;
}

// Leaves the hooks alone when another HAL owns them or they are already cleared, so a detach after
// an attach that never installed them does no harm to another owner. It must run before the HAL
// state is freed.
void ClearHooks(kyr_hal* ah) {
  kyrusb_softc* usb = ah->ah_usb;
  if (usb == nullptr || usb->HalHandle != ah) return;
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
  // The transport's thread may be inside a hook now: what the hooks use outlives that pass.
  kyrusb_wait_hooks_idle(usb);
}

// Must run after the EEPROM block is filled, since the mode bits come from its flags. The queue
// count comes from the chip descriptor, and the rest from constants and the radio switch tunable.
void FillCapabilities(kyr_hal* ah) {
  kyr_hal_priv* p = P(ah);
  const kyr_hal_eeprom* ee = kyr_hal_eeprom_block(ah);
  kyr_hal_caps& c = p->ah_caps;
  const bool rs = kyr_hal_tunables.radioSwitch != 0;
  c.capBits = kCapBits | (rs ? 1u << KYR_HAL_CAPBIT_RFSILENT : 0);
  if (rs) p->ah_rfsilentEnabled = 1;
  // Each band flag adds its own bit: A and G without B give 0x09, and all three give 0x0D.
  c.wirelessModes = (ee->ee_Amode ? 0x01u : 0) | (ee->ee_Bmode ? 0x04u : 0) | (ee->ee_Gmode ? 0x08u : 0);
  c.totalQueues = RC(ah)->desc->numTxQueues;
  c.keyCacheSize = KH_KEYCACHE_SIZE;
  c.low5GhzChan = 4915;
  c.high5GhzChan = 6100;
  c.low2GhzChan = KYR_HAL_2GHZ_LOW_MHZ;
  c.high2GhzChan = 2500;
  c.word4 = 4;
  c.cap33 = 0;
  c.cap34 = 0;
  c.cap35 = 0;
  c.cap36 = 6;
}

// Sets the software state to its starting values. It runs at attach and not from StartCommon, so a
// later Stop and Start leaves these fields as they were.
void InitialState(kh_regchip* rc) {
  rc->powerState = 0;
  rc->beaconInterval = kBeaconIntervalDefault;
  rc->beaconMode = 0;
  rc->bmissThreshold = kBmissThresholdDefault;
  rc->divPhase = 0;
  rc->divMinSamples = kDivMinSamples;
  // Only this one flag is added; the other rate flags keep their values.
  rc->rate_flags |= KH_RATE_STEP_ON;
  rc->ledState = 0;
  rc->switchInput = 0;
  rc->radioOff = 0;
  std::memset(rc->keyType, 0xFF, sizeof rc->keyType);
  rc->pairType = 5;
  rc->pairIndex = 0xFF;
  rc->groupType = 5;
  rc->groupIndex = 0xFF;
  std::memset(rc->defKeyIndex, 0xFF, sizeof rc->defKeyIndex);
  rc->chosenQueue = 255;
  rc->txopRemaining = 0;
  rc->burst2 = rc->burst3 = 0;
  rc->edcaPending = 0;
  for (int i = 0; i < 4; i++) rc->backoff[i] = rc->cw[i] = 0;
}

// Attach steps 3 to 15, the same on both chips; false with the status on a failure. Register
// traffic of the attach that did not reach the chip fails it with HAL_EIO: a chip set up from
// made-up values, or with writes missing, would run as if programmed.
bool AttachSteps(kyr_hal* ah, bool kv3302, kh_op* op, HAL_STATUS* st) {
  kh_regchip* rc = RC(ah);
  kyr_hal_priv* p = P(ah);
  // Each step that may have failed is checked before the next: the attach ends at its first
  // failure (the transport's deadline over the attach's I/O makes a slow or partial device fail).
  auto failed = [&] {
    // Steps such as the PHY and MAC set-up have no result that is looked at here, so the failure
    // count in op is how their lost register traffic is noticed.
    if (op->failed == 0) return false;
    *st = HAL_EIO;
    return true;
  };
  // The hooks go in before message input starts, so that an incoming message finds its RecvMsg
  // handler. Both must be ready before the first register read below, which needs a reply.
  InstallHooks(ah, kv3302);
  kyrusb_start_msgin(ah->ah_sc);
  ULONG base = 0;
  // A chip that does not answer its first read fails the attach at once.
  if (!kh_reg_read(ah, KH_REG_FW_BASE, &base)) {
    *st = HAL_EIO;
    return false;
  }
  rc->fwWindowBase = static_cast<USHORT>(base);

  if (!(kv3302 ? kv3302SetPowerMode(ah, 0, 1) : kv3303SetPowerMode(ah, 0, 1))) {
    *st = HAL_EIO;
    return false;
  }
  p->ah_macFamily = 5;
  p->ah_macVersion = 9;
  p->ah_macRev = 67;
  p->ah_phyRev = kyr_hal_analog_rev(ah);
  p->ah_analogRev = 0;

  kyr_hal_eeprom* ee = kyr_hal_eeprom_block(ah);
  ee->ee_version = KYR_HAL_EEPROM_VERSION_DEFAULT;
  // The defaults are laid down before the image is read and before FillCapabilities looks at the
  // block.
  if (!kyr_hal_eeprom_set_defaults(ah, ee)) {
    *st = HAL_EEBADSUM;
    return false;
  }
  // An image with words that were never read would pass made-up values for the chip's own.
  if (!kyr_hal_eeprom_read_image(ah) || failed()) {
    *st = HAL_EIO;
    return false;
  }
  // The region code can be taken only once the image has been read. It is kept both in the EEPROM
  // block and in the capabilities.
  const USHORT rd = kyr_hal_eeprom_regcode(ah);
  ee->ee_regdomain = rd;
  p->ah_caps.eepromRegDomain = rd;

  FillCapabilities(ah);
  ah->GetNoiseAdjust = kv3302 ? kv3302GetNoiseAdjust : kv3303GetNoiseAdjust;
  // The address comes out of the EEPROM image and is stored before the PHY and MAC set-up runs.
  std::memcpy(p->ah_addr.mac_addr, rc->eeImage + KH_EE_MACADDR, 6);

  if (kv3302) {
    kv3302PhyInit(ah);
    if (failed()) return false;
    kv3302MacPreSet(ah);
  } else {
    kv3303PhyInit(ah);
    if (failed()) return false;
    kv3303MacPreSet(ah);
  }
  if (failed()) return false;

  const USHORT rfword = kh_ee16(rc, KH_EE_RFWORD);
  UCHAR type = rfword & KH_RFWORD_TYPE_M;
  // Type 4 with this flag is treated as type 10. The change has to come before the table search,
  // so that the chosen row and the stored rfType agree.
  if (type == 4 && (rfword & KH_RFWORD_TYPE4_AS_10)) type = 10;
  const kh_rf_type_row* row = nullptr;
  for (UCHAR i = 0; i < rc->desc->numRfTypes; i++)
    if (rc->desc->rfTypes[i].type == type) row = &rc->desc->rfTypes[i];
  if (row == nullptr) {
    kyr_hal_printf(ah, "%s: fail - RF type %u not supported\n", rc->desc->name, type);
    *st = HAL_ENOTSUPP;
    return false;
  }
  // The type is recorded only after a matching row was found, so an unsupported radio ends the
  // attach without reaching the radio operations.
  rc->rfType = type;
  row->install(ah);

  // Band 0, channel 1 is the starting point. StartCommon later tunes to whatever curBand and
  // curChanNum hold at that time.
  rc->curBand = 0;
  rc->curChanNum = 1;
  rc->rxAntenna = rc->antenna2 = kyr_hal_tunables.defaultAntenna;
  rc->antennaMode = kAntennaModeDefault;
  if (rc->rfOps.SetChannel != nullptr) {
    // Tuning takes two calls that differ in the last argument, 0 first and then 1. StartCommon
    // keeps the same order.
    rc->rfOps.SetChannel(ah, 0, 1, 0);
    if (failed()) return false;
    rc->rfOps.SetChannel(ah, 0, 1, 1);
    if (failed()) return false;
  }
  if (kyr_hal_tunables.radioSwitch) kv3302 ? kv3302GpioCfgOutput(ah, 0) : kv3303GpioCfgOutput(ah, 0);
  InitialState(rc);
  // The chip set-up above is complete only when all of its register traffic got through.
  return !failed();
}

// Opens the operation that collects register failures around all the attach steps, and succeeds
// only if both the steps and the operation did.
bool AttachCommon(kyr_hal* ah, bool kv3302, HAL_STATUS* st) {
  kh_op op;
  kh_op_begin(ah, &op);
  const bool ok = AttachSteps(ah, kv3302, &op, st);
  // kh_op_end stands on the left of && so that it runs after failed steps too; op is a local and
  // must be closed before this function returns.
  return kh_op_end(ah, &op) && ok;
}

// Repeats the hardware part of the attach for a restart: PHY, MAC, then the channel. The EEPROM
// image, radio type and capabilities found at attach are used again and not read anew.
void StartCommon(kyr_hal* ah, bool kv3302) {
  kh_regchip* rc = RC(ah);
  kyrusb_start_msgin(ah->ah_sc);
  if (kv3302) {
    kv3302PhyInit(ah);
    kv3302MacPreSet(ah);
  } else {
    kv3303PhyInit(ah);
    kv3303MacPreSet(ah);
  }
  if (rc->rfOps.SetChannel != nullptr) {
    rc->rfOps.SetChannel(ah, rc->curBand, rc->curChanNum, 0);
    rc->rfOps.SetChannel(ah, rc->curBand, rc->curChanNum, 1);
  }
  if (kyr_hal_tunables.radioSwitch) kv3302 ? kv3302GpioCfgOutput(ah, 0) : kv3303GpioCfgOutput(ah, 0);
}

// Message input is stopped last, after the pipes that carry outgoing traffic.
void StopPipes(kyr_hal* ah) {
  kyr_softc* sc = ah->ah_sc;
  kyrusb_stop_tx(sc);
  kyrusb_stop_rx(sc);
  kyrusb_stop_msgout(sc);
  kyrusb_stop_msgin(sc);
}

// Answers some types itself and passes the others to kyr_hal_get_capability. For the types
// answered here the return code is the whole answer and *result is left untouched.
HAL_STATUS GetCapability(kyr_hal* ah, ULONG type, ULONG subtype, ULONG* result) {
  switch (type) {
    case 1:
      return subtype == 0 || subtype == 2 || subtype == 4 || subtype == 5 ? HAL_OK : HAL_ENOTSUPP;
    case 2: case 3: case 5: case 16: case 17: case 19: case 22: case 26: case 27:
      return HAL_ENOTSUPP;
    case 4:
      return 1;  // the chip never enables this feature
    case 20:
      return (P(ah)->ah_caps.capBits & (1u << KYR_HAL_CAPBIT_20)) ? HAL_OK : HAL_ENOTSUPP;
    case 25:
      // Only subtype 3 is decided by the radio switch tunable; the other subtypes of 25 go on to
      // the common code.
      if (subtype == 3) return kyr_hal_tunables.radioSwitch ? HAL_OK : HAL_ENOTSUPP;
      break;
    default:
      break;
  }
  return kyr_hal_get_capability(ah, type, subtype, result);
}

// Updates the stored address and then the chip's two registers, lowest byte first. For
// 00:11:22:33:44:55 the words are 0x33221100 and 0x5544. Both are queued before the flush, so they
// go out together.
HAL_BOOL SetMacAddress(kyr_hal* ah, const UCHAR* mac) {
  std::memcpy(P(ah)->ah_addr.mac_addr, mac, 6);
  kh_seq_begin(ah);
  // The fourth byte is cast before its shift, because a value of 0x80 or more shifted by 24 would
  // not fit in a signed int.
  kh_reg_queue(ah, KH_REG_STA_ID0, static_cast<ULONG>(mac[0] | mac[1] << 8 | mac[2] << 16) | static_cast<ULONG>(mac[3]) << 24);
  kh_reg_queue(ah, KH_REG_STA_ID1, static_cast<ULONG>(mac[4] | mac[5] << 8));
  kh_reg_flush(ah);
  kh_seq_end(ah);
  return TRUE;
}

// Keeps a copy of the BSSID in the chip state and writes it with the same byte packing as
// SetMacAddress.
void WriteAssocId(kyr_hal* ah, const UCHAR* bssid) {
  std::memcpy(RC(ah)->bssid, bssid, 6);
  kh_seq_begin(ah);
  kh_reg_queue(ah, KH_REG_BSSID0,
               static_cast<ULONG>(bssid[0] | bssid[1] << 8 | bssid[2] << 16) | static_cast<ULONG>(bssid[3]) << 24);
  kh_reg_queue(ah, KH_REG_BSSID1, static_cast<ULONG>(bssid[4] | bssid[5] << 8));
  kh_reg_flush(ah);
  kh_seq_end(ah);
}

// The 5 GHz flag is tested first, so it wins if both flags are set. The 2 GHz edges also need the
// EEPROM's B mode flag. On FALSE, low and high are not written.
HAL_BOOL GetChannelEdges(kyr_hal* ah, USHORT flags, USHORT* low, USHORT* high) {
  if (flags & KYR_CHAN_5GHZ) {
    *low = 4915;
    *high = 6100;
    return TRUE;
  }
  if ((flags & KYR_CHAN_2GHZ) && kyr_hal_eeprom_block(ah)->ee_Bmode) {
    *low = KYR_HAL_2GHZ_LOW_MHZ;
    *high = KYR_HAL_2GHZ_EDGE_HIGH_MHZ;
    return TRUE;
  }
  return FALSE;
}

// Derives the modes from the radio type found at attach, not from the EEPROM flags. The bits are
// those of FillCapabilities: 0x0D is 0x01, 0x04 and 0x08 together, and 0x0C lacks the 0x01.
ULONG GetWirelessModes(kyr_hal* ah) {
  const kh_regchip* rc = RC(ah);
  if (rc->rfType == 5) return 0x0D;
  for (UCHAR i = 0; i < rc->desc->numRfTypes; i++)
    if (rc->desc->rfTypes[i].type == rc->rfType && rc->desc->rfTypes[i].bgModes) return 0x0C;
  return 0;
}

// The comparison is strict: 5745 passes the 5790 row and stops at 5730, giving 10, while 5730
// itself goes on to the 5690 row and gives 9.
SHORT GetNoiseAdjust(const kyr_hal_channel* chan) {
  for (const NoiseRow& r : kNoise)
    if (r.mhz < chan->channel) return r.adjust;
  return 0;
}

// An empty group yields 0, which also avoids a division by zero. AntennaDiversity therefore reads
// a zero average as no samples.
ULONG Avg(const kh_div_group& g) { return g.count == 0 ? 0 : g.sum / g.count; }

// Toggles between antennas 0 and 1. Without a SetAntenna operation rxAntenna is left unchanged
// too, so the record does not move away from the hardware.
void SwitchAntenna(kyr_hal* ah) {
  kh_regchip* rc = RC(ah);
  if (rc->rfOps.SetAntenna == nullptr) return;
  rc->rxAntenna = rc->rxAntenna ? 0 : 1;
  rc->rfOps.SetAntenna(ah, rc->rxAntenna, rc->antennaMode);
}

// Works in two phases. Phase 0 checks the signal averages every antMonitorDur1 ticks and, if they
// are poor, changes antenna and starts a trial. Phase 1 gathers samples on the new antenna and
// changes back if they are worse than the saved reference. The early returns keep the samples, so
// the groups go on filling.
void AntennaDiversity(kyr_hal* ah, ULONG n) {
  kh_regchip* rc = RC(ah);
  const ULONG period = kyr_hal_tunables.antMonitorDur1;
  const ULONG dur2 = kyr_hal_tunables.antMonitorDur2;
  if (rc->divPhase == 0) {
    // A period of 0 turns the check off, and testing it first keeps the modulo from dividing by
    // zero.
    if (period == 0 || n % period != 0) return;
    const ULONG a1 = Avg(rc->divGroup[0]), a2 = Avg(rc->divGroup[1]);
    rc->divRefAvg[0] = a1;
    rc->divRefAvg[1] = a2;
    const ULONG t_a = kyr_hal_ant_nice_sig_thr[0], t_b = kyr_hal_ant_nice_sig_thr[1];
    // Group 0 decides whenever it has a nonzero average; group 1 counts only when group 0 has
    // none. With thresholds of 30, averages 25 and 50 switch, 40 and 5 stay, and 0 and 20 switch.
    // Having no signal in either group also switches.
    if ((a1 == 0 && a2 == 0) || (a1 > 0 && a1 < t_a) || (a1 == 0 && a2 > 0 && a2 < t_b)) {
      SwitchAntenna(ah);
      rc->divPhase = 1;
      rc->divTrialTicks = 0;
    }
  } else {
    rc->divTrialTicks++;
    // The trial goes on while neither group has more than divMinSamples samples and the time limit
    // is not reached. With the default of 2, a third sample in either group ends it.
    if (rc->divGroup[0].count <= rc->divMinSamples && rc->divGroup[1].count <= rc->divMinSamples &&
        rc->divTrialTicks < dur2)
      return;
    const ULONG t1 = Avg(rc->divGroup[0]), t2 = Avg(rc->divGroup[1]);
    rc->divTrialAvg[0] = t1;
    rc->divTrialAvg[1] = t2;
    const ULONG a1 = rc->divRefAvg[0], a2 = rc->divRefAvg[1];
    // An equal average keeps the new antenna. With a reference of 25, a trial average of 20
    // switches back, and so does 0, because hearing nothing counts as worse. Group 1 is compared
    // only when group 0 was empty both times.
    if (t1 < a1 || (t1 == 0 && a1 == 0 && t2 < a2)) SwitchAntenna(ah);
    rc->divPhase = 0;
  }
  // Both groups start empty after a check or a finished trial, so samples from one antenna are not
  // averaged with those from the other.
  rc->divGroup[0] = kh_div_group{};
  rc->divGroup[1] = kh_div_group{};
}

// Switches the radio front end on again for the power timer, either directly or from the work
// item. The caller holds a call count throughout, and it is reached at PASSIVE_LEVEL.
void PowerWake(kyr_hal* ah) {
  kh_regchip* rc = RC(ah);
  const UCHAR request = static_cast<UCHAR>(rc->powerState & ~KH_PS_RF_OFF);
  // The power state is set only when the low two bits of the request are zero. Any other request
  // skips the call and carries on below as if it had succeeded.
  if (request % 4 == 0 && !kv3302SetPowerState(ah, request)) {
    // The front end did not come on (no message buffer, a lost reply): try again after the same
    // delay; after a few tries the hang check is told, and its reset switches it on.
    if (++rc->rfOnTries < kPowerWakeTries) {
      kv3302ArmPowerTimer(ah);
    } else {
      // Failures one to four arm the timer again; the fifth ends up here. The count restarts so
      // that a later wake gets its full number of tries.
      rc->rfOnTries = 0;
      kyr_hal_printf(ah, "%s: fail - radio front end not switched on\n", "kv3302PowerWork");
      kyrusb_set_failed(ah->ah_sc);
    }
    return;
  }
  rc->rfOnTries = 0;
  // What waited for the front end goes out now.
  if (rc->keyWriteRfOff) {
    // The flag is cleared before the pump runs, so that a new request made meanwhile is not wiped
    // out.
    rc->keyWriteRfOff = 0;
    kyrusb_tx_pump(ah->ah_sc);
  }
}

}  // namespace

// ---- attach and detach ----

kyr_hal* kv3302NewState(USHORT devid, kyr_softc* sc, ULONG config, kyrusb_softc* usb, HAL_STATUS* status) {
  return NewState(&kh_kv3302_desc, sizeof(kv3302_hal), devid, sc, config, usb, status);
}

kyr_hal* kv3303NewState(USHORT devid, kyr_softc* sc, ULONG config, kyrusb_softc* usb, HAL_STATUS* status) {
  return NewState(&kh_kv3303_desc, sizeof(kv3303_hal), devid, sc, config, usb, status);
}

// Builds the state, runs the common attach, then sets up the power timer and, for boards with the
// option, one EEPROM option word. Every failure after the allocation goes through kv3302Detach,
// which frees ah.
kyr_hal* kv3302Attach(USHORT devid, kyr_softc* sc, ULONG config, kyrusb_softc* usb, HAL_STATUS* status) {
  kyr_hal* ah = kv3302NewState(devid, sc, config, usb, status);
  if (ah == nullptr) return nullptr;
  kh_guard* g = kh_guard_of(ah);
  // The guard must be set before AttachCommon, because the installed hooks and a failing attach's
  // detach both use the count. The initial 1 is the attach's own, and kv3302Detach gives it back.
  g->attached = 1;
  g->refCount = 1;
  HAL_STATUS st = HAL_OK;
  if (!AttachCommon(ah, true, &st)) {
    kv3302Detach(ah);
    if (status != nullptr) *status = st;
    return nullptr;
  }
  kh_regchip* rc = RC(ah);
  NdisMInitializeTimer(&rc->powerTimer, kyr_hal_get_osdev(ah), kv3302PowerTimer, ah);
  // Until this is set kv3302ArmPowerTimer does nothing, so a request made during the attach steps
  // cannot touch a timer that is not yet initialised.
  rc->powerTimerInit = 1;
  if (OptionSet(rc)) {
    kh_op op;
    kh_op_begin(ah, &op);
    ULONG v = 0;
    // Without the word's value nothing is written: a made-up word would go into the EEPROM.
    if (kh_reg_read(ah, KH_REG_EEPROM_OPTS, &v)) {
      // Clears bit 31 and keeps the others: 0x8000000F becomes 0x0000000F.
      kh_reg_write(ah, KH_REG_EEPROM_OPTS, v & ~kEepromOptsBit31);
      kh_reg_flush(ah);
    }
    if (!kh_op_end(ah, &op)) {
      kv3302Detach(ah);
      if (status != nullptr) *status = HAL_EIO;
      return nullptr;
    }
  }
  return ah;
}

// This chip uses neither the call guard nor the power timer, so the common steps are the whole
// attach.
kyr_hal* kv3303Attach(USHORT devid, kyr_softc* sc, ULONG config, kyrusb_softc* usb, HAL_STATUS* status) {
  kyr_hal* ah = kv3303NewState(devid, sc, config, usb, status);
  if (ah == nullptr) return nullptr;
  HAL_STATUS st = HAL_OK;
  if (!AttachCommon(ah, false, &st)) {
    kv3303Detach(ah);
    if (status != nullptr) *status = st;
    return nullptr;
  }
  return ah;
}

// Also the clean-up path of a failed attach. The chip is disabled and powered down while the hooks
// are still in place; then the hooks go, new guarded calls are refused, and running ones are
// waited for. It sleeps, so it must be called at PASSIVE_LEVEL.
void kv3302Detach(kyr_hal* ah) {
  kh_regchip* rc = RC(ah);
  kh_guard* g = kh_guard_of(ah);
  kv3302Disable(ah);
  kv3302SetPowerMode(ah, 1, 1);
  kyr_hal_eeprom_detach(ah, kyr_hal_eeprom_block(ah));
  ClearHooks(ah);
  g->attached = 0;
  // Gives back the count taken at attach; what remains belongs to calls still running or to a
  // queued work item.
  InterlockedDecrement(&g->refCount);
  for (ULONG polls = 0; g->refCount != 0; polls++) {
    if (polls >= kDetachPolls) {
      kyr_hal_printf(ah, "%s: fail - function reference count = %d\n", "kv3302Detach", static_cast<int>(g->refCount));
      break;
    }
    NdisMSleep(kDetachPollUs);
  }
  kyr_softc* sc = ah->ah_sc;
  kyrusb_stop_tx_ep(sc);
  kyrusb_stop_rx_ep(sc);
  kyrusb_stop_msgout_ep(sc);
  kyrusb_stop_msgin_ep(sc);
  // An attach that failed early never initialised the timer, and cancelling needs an initialised
  // one.
  if (rc->powerTimerInit) {
    BOOLEAN cancelled = FALSE;
    NdisMCancelTimer(&rc->powerTimer, &cancelled);
  }
  kyr_hal_free(ah);
}

void kv3303Detach(kyr_hal* ah) {
  StopPipes(ah);
  ClearHooks(ah);
  kv3303Disable(ah);
  kv3303SetPowerMode(ah, 1, 1);
  kyr_hal_eeprom_detach(ah, kyr_hal_eeprom_block(ah));
  kyr_hal_free(ah);
}

// ---- transport hooks ----

NTSTATUS kv3302Start(kyr_hal* ah) {
  // The count keeps kv3302Detach polling while the register work of this start is under way.
  kh_ref_take(ah, FALSE);
  StartCommon(ah, true);
  kh_ref_drop(ah);
  return STATUS_SUCCESS;
}

NTSTATUS kv3303Start(kyr_hal* ah) {
  StartCommon(ah, false);
  return STATUS_SUCCESS;
}

// The register write and the LED change need the message pipes, so both come before StopPipes.
void kv3302Stop(kyr_hal* ah) {
  kh_regchip* rc = RC(ah);
  kh_ref_take(ah, FALSE);
  const bool typed = rc->rfType == 4 || rc->rfType == 5 || rc->rfType == 8 || rc->rfType == 9 || rc->rfType == 10;
  kh_seq_begin(ah);
  // The optioned value needs both the EEPROM option and one of the listed radio types. The two
  // values differ only in bit 3, which is clear in 0x3F6.
  kh_reg_queue(ah, KH_REG_STOP_CTRL, OptionSet(rc) && typed ? kStopCtrlOptioned : kStopCtrlDefault);
  kh_reg_flush(ah);
  kh_seq_end(ah);
  kh_ref_drop(ah);
  kv3302SetLedState(ah, 0);
  StopPipes(ah);
}

void kv3303Stop(kyr_hal* ah) {
  kv3303SetLedState(ah, 0);
  StopPipes(ah);
}

// ---- capabilities and the small MAC operations ----

void kv3302FillCapabilities(kyr_hal* ah) { FillCapabilities(ah); }
void kv3303FillCapabilities(kyr_hal* ah) { FillCapabilities(ah); }
HAL_STATUS kv3302GetCapability(kyr_hal* ah, ULONG type, ULONG subtype, ULONG* result) {
  return GetCapability(ah, type, subtype, result);
}
HAL_STATUS kv3303GetCapability(kyr_hal* ah, ULONG type, ULONG subtype, ULONG* result) {
  return GetCapability(ah, type, subtype, result);
}

void kv3302GetMacAddress(kyr_hal* ah, UCHAR* mac) { std::memcpy(mac, P(ah)->ah_addr.mac_addr, 6); }
HAL_BOOL kv3302SetMacAddress(kyr_hal* ah, const UCHAR* mac) { return SetMacAddress(ah, mac); }
HAL_BOOL kv3303SetMacAddress(kyr_hal* ah, const UCHAR* mac) { return SetMacAddress(ah, mac); }
void kv3302GetBssIdMask(kyr_hal* ah, UCHAR* mask) { std::memcpy(mask, P(ah)->ah_addr.bssid_mask, 6); }
// Changes only the stored mask; no register is written here.
HAL_BOOL kv3302SetBssIdMask(kyr_hal* ah, const UCHAR* mask) {
  std::memcpy(P(ah)->ah_addr.bssid_mask, mask, 6);
  return TRUE;
}

// Looks up the reductions for level / 2, applies them to the current channel's power values, and
// only then lets the radio program them. The status is not written.
HAL_BOOL kv3302SetTxPowerLevel(kyr_hal* ah, USHORT level, HAL_STATUS* status) {
  (void)status;
  kh_regchip* rc = RC(ah);
  rc->powerRegSet = 0;
  PowerRow pair = kPowerDefault;
  for (const PowerRow& r : kPowerLevels)
    if (r.half == level / 2) pair = r;
  kyr_hal_chan_power_reduced(ah, rc->curBand, rc->curChanNum, pair.a, pair.b);
  if (rc->rfOps.ApplyTxPower != nullptr) rc->rfOps.ApplyTxPower(ah);
  return TRUE;
}

void kv3302WriteAssocId(kyr_hal* ah, const UCHAR* bssid, USHORT) { WriteAssocId(ah, bssid); }
void kv3303WriteAssocId(kyr_hal* ah, const UCHAR* bssid, USHORT) { WriteAssocId(ah, bssid); }

// Mode 1 selects antenna 0 and mode 2 antenna 1. Other modes have no effect but still return TRUE.
HAL_BOOL kv3302SetRadioMode(kyr_hal* ah, ULONG mode, ULONG* value) {
  (void)value;
  kh_regchip* rc = RC(ah);
  if ((mode == 1 || mode == 2) && rc->rfOps.SetAntenna != nullptr)
    rc->rfOps.SetAntenna(ah, mode == 1 ? 0 : 1, rc->antennaMode);
  return TRUE;
}

// Only queues the write; a caller that needs it on the chip must see that the queue is flushed.
HAL_BOOL kv3302WriteRegister(kyr_hal* ah, ULONG reg, ULONG value) {
  kh_reg_queue(ah, reg, value);
  return TRUE;
}

HAL_BOOL kv3302GetChannelEdges(kyr_hal* ah, USHORT flags, USHORT* low, USHORT* high) {
  return GetChannelEdges(ah, flags, low, high);
}
HAL_BOOL kv3303GetChannelEdges(kyr_hal* ah, USHORT flags, USHORT* low, USHORT* high) {
  return GetChannelEdges(ah, flags, low, high);
}

ULONG kv3302GetWirelessModes(kyr_hal* ah) { return GetWirelessModes(ah); }
ULONG kv3303GetWirelessModes(kyr_hal* ah) { return GetWirelessModes(ah); }
SHORT kv3302GetNoiseAdjust(kyr_hal*, kyr_hal_channel* chan) { return GetNoiseAdjust(chan); }
SHORT kv3303GetNoiseAdjust(kyr_hal*, kyr_hal_channel* chan) { return GetNoiseAdjust(chan); }

// ---- antenna diversity ----

void kv3302AntennaDiversity(kyr_hal* ah, ULONG tick) { AntennaDiversity(ah, tick); }
void kv3303AntennaDiversity(kyr_hal* ah, ULONG tick) { AntennaDiversity(ah, tick); }
void kv3302SwitchAntenna(kyr_hal* ah) { SwitchAntenna(ah); }
void kv3303SwitchAntenna(kyr_hal* ah) { SwitchAntenna(ah); }

// ---- KV3302 power timer ----

void kv3302ArmPowerTimer(kyr_hal* ah) {
  // The timer fires once per call, so each retry has to arm it again.
  kh_regchip* rc = RC(ah);
  if (rc->powerTimerInit) NdisMSetTimer(&rc->powerTimer, kPowerTimerMs);
}

// Timer callbacks normally run at DISPATCH_LEVEL, where waiting is not allowed, so PowerWake is
// handed to a work item unless the level is already PASSIVE_LEVEL.
void kv3302PowerTimer(PVOID, PVOID context, PVOID, PVOID) {
  auto* ah = static_cast<kyr_hal*>(context);
  // Nothing once detach has begun; a queued work item holds a call count until it has run.
  if (!kh_ref_take(ah, TRUE)) return;
  if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
    PowerWake(ah);
    kh_ref_drop(ah);
    return;
  }
  NDIS_HANDLE item = NdisAllocateIoWorkItem(kyr_hal_get_osdev(ah));
  if (item == nullptr) {
    // Without a work item the front end would stay off: try again after the same delay.
    kv3302ArmPowerTimer(ah);
    kh_ref_drop(ah);
    return;
  }
  // The count taken above is deliberately not dropped here; it passes to kv3302PowerWork.
  NdisQueueIoWorkItem(item, kv3302PowerWork, ah);
}

void kv3302PowerWork(PVOID context, NDIS_HANDLE work_item) {
  auto* ah = static_cast<kyr_hal*>(context);
  PowerWake(ah);
  NdisFreeIoWorkItem(work_item);
  // Dropped last, because once the count is gone a waiting detach may free ah.
  kh_ref_drop(ah);
}
