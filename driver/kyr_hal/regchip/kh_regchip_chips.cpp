// The two register chips: their constants, MacPreSet rows, PHY differences and templates.
#include "kyr_hal/kv3301/kv3301.h"
#include "kyr_hal/kyr_hal_template.h"
#include "kyr_hal/regchip/kh_regchip.h"

namespace {

// ---- KV3302 ----

constexpr kh_rf_type_row kKv3302RfTypes[] = {
    {4, kv3302RfAttachType4, 1}, {5, kv3302RfAttachType5, 0}, {8, kv3302RfAttachType8, 1},
    {9, kv3302RfAttachType9, 1}, {10, kv3302RfAttachType10, 1},
};

// MacPreSet rows before the USB-speed step.
constexpr kh_reg_value kKv3302MacHead[] = {
    {0x700, 0x00000002}, {0x690, 0x00000000}, {0x658, 0x00000008}, {0x500, 0x00000000}, {0x508, 0x00000000},
    {0xB00, 0x007F003F}, {0xB04, 0x007F003F}, {0xB08, 0x007F003F}, {0xB0C, 0x007F003F}, {0xB10, 0x000A000A},
    {0xB14, 0x000A000A}, {0x698, 0x0A47C000}, {0xB20, 0x01400824}, {0xB28, 0x02020202}, {0x6F0, 0x00000400},
    {0x640, 0x00000000}, {0x678, 0x00000000}, {0x624, 0x000000FF}, {0x628, 0xFFFFFFFF},
};

// Starts from the common template and replaces the slots this chip implements itself. A slot not
// assigned here silently keeps the common entry, so a new operation needs its own line or the
// common one runs. The assignments write different members, so their order is free.
constexpr kyr_hal MakeKv3302Template() {
  kyr_hal t = kyr_hal_common_template();
  kyr_hal_ops& o = t.ops;
  o.GetRateTable = kv3302GetRateTable;                 // 0
  o.Detach = kv3302Detach;                             // 1
  o.Reset = kv3302Reset;                               // 2
  o.PhyDisable = kv3302PhyDisable;                     // 3
  o.Disable = kv3302Disable;                           // 4
  // Clears the statistics and then sets both levels to 20, so they do not restart from zero.
  o.ResetStats = kv3302ResetStats;                     // 11
  o.SetupTxQueue = kv3302SetupTxQueue;                 // 20
  o.SetTxQueueProps = kv3302SetTxQueueProps;           // 21
  o.GetTxQueueProps = kv3302GetTxQueueProps;           // 22
  o.ResetTxQueue = kv3302ResetTxQueue;                 // 24
  o.GetTxDP = kv3302GetTxDP;                           // 25
  o.SetTxDP = kv3302SetTxDP;                           // 26
  o.NumTxPending = kv3302NumTxPending;                 // 27
  o.StartTxDma = kv3302StartTxDma;                     // 28
  o.StopTxDma = kv3302StopTxDma;                       // 29
  o.SetupTxDesc = kv3302SetupTxDesc;                   // 31
  o.GetTxIntrQueue = kv3302GetTxIntrQueue;             // 36
  o.GetRxDP = kv3302GetRxDP;                           // 38
  o.SetRxDP = kv3302SetRxDP;                           // 39
  o.SetRxFilter = kv3302SetRxFilter;                   // 48
  o.GetCapability = kv3302GetCapability;               // 53
  o.GetMacAddress = kv3302GetMacAddress;               // 56
  o.SetMacAddress = kv3302SetMacAddress;               // 57
  o.GetBssIdMask = kv3302GetBssIdMask;                 // 58
  o.SetBssIdMask = kv3302SetBssIdMask;                 // 59
  o.SetTxPowerLevel = kv3302SetTxPowerLevel;           // 60
  o.SetLedState = kv3302SetLedState;                   // 62
  o.WriteAssocId = kv3302WriteAssocId;                 // 65
  // The same function also fills GpioCfgOutputPriv below, as kv3302GpioGet fills both read slots;
  // a change to either function affects both paths.
  o.GpioCfgOutput = kv3302GpioCfgOutput;               // 66
  o.GpioGet = kv3302GpioGet;                           // 68
  o.SetRadioMode = kv3302SetRadioMode;                 // 88
  // KV3303 has no line for this slot and keeps the common entry.
  o.WriteRegister = kv3302WriteRegister;               // 89
  o.ResetKeyCacheEntry = kv3302ResetKeyCacheEntry;     // 92
  // Turns the radio front end off around the key write if it was on, after a bounded wait for
  // frames in flight, and arms the power timer afterwards. The KV3303 counterpart writes the key
  // directly.
  o.SetKeyCacheEntry = kv3302SetKeyCacheEntry;         // 94
  o.SetPowerMode = kv3302SetPowerMode;                 // 96
  // Stores the mode and interval that the tick later uses when it uploads a staged beacon, so it
  // belongs before the first upload.
  o.BeaconInit = kv3302BeaconInit;                     // 103
  o.SetStationBeaconTimers = kv3302SetStationBeaconTimers;  // 104
  o.GetInterrupts = kv3302GetInterrupts;               // 109
  o.SetInterrupts = kv3302SetInterrupts;               // 110
  o.SetupTxDescShort = kv3302SetupTxDescShort;         // 111
  o.SetupTxRateSeries = kv3302SetupTxRateSeries;       // 112
  o.GetChannelEdges = kv3302GetChannelEdges;           // 126
  o.GetWirelessModes = kv3302GetWirelessModes;         // 127
  // Reads the device on each call; it does not consult the image copy that the regulatory code and
  // channel power come from.
  o.EepromRead = kv3302EepromRead;                     // 128
  o.GpioCfgOutputPriv = kv3302GpioCfgOutput;           // 130
  o.GpioGetPriv = kv3302GpioGet;                       // 132
  return t;
}

// ---- KV3303 ----

constexpr kh_rf_type_row kKv3303RfTypes[] = {
    {4, kv3303RfAttachType4, 1}, {5, kv3303RfAttachType5, 0}, {10, kv3303RfAttachType10, 1},
    {13, kv3303RfAttachType13, 1},
};

// Shares 11 register addresses with the KV3302 list, but 0x698, 0x6F0, 0x624 and 0x628 get other
// values. It adds 0x47C and 0x67C and has none of the 0xB00 to 0xB28 rows. The first row writes 2
// to 0x700, the value the key code uses to close a key RAM sequence.
constexpr kh_reg_value kKv3303MacHead[] = {
    {0x700, 0x00000002}, {0x690, 0x00000000}, {0x658, 0x00000008}, {0x47C, 0x00000000}, {0x500, 0x00000000},
    {0x508, 0x00000000}, {0x698, 0x0A47C00A}, {0x67C, 0x00000000}, {0x6F0, 0x007F043F}, {0x640, 0x00000000},
    {0x678, 0x00000000}, {0x624, 0x00000001}, {0x628, 0xC0000000},
};

// Where KV3303's PHY list differs from the common (KV3302) values.
constexpr kh_reg_value kKv3303PhyDiffs[] = {
    {0x000, 0x0A}, {0x3EC, 0x3F}, {0x07C, 0x60}, {0x168, 0x48}, {0x17C, 0x00}, {0x230, 0x99}, {0x238, 0x54}, {0x27C, 0x00},
};

// Built the same way as the KV3302 table, but several slots point at kv3301 functions or shared
// stubs. Check the assignment here before assuming that a kv3302 function has a kv3303 twin.
constexpr kyr_hal MakeKv3303Template() {
  kyr_hal t = kyr_hal_common_template();
  kyr_hal_ops& o = t.ops;
  o.GetRateTable = kv3303GetRateTable;                 // 0
  o.Detach = kv3303Detach;                             // 1
  o.Reset = kv3303Reset;                               // 2
  o.PhyDisable = kv3303PhyDisable;                     // 3
  o.Disable = kv3303Disable;                           // 4
  o.ResetStats = kv3303ResetStats;                     // 11
  o.SetupTxQueue = kv3303SetupTxQueue;                 // 20
  o.SetTxQueueProps = kv3303SetTxQueueProps;           // 21
  o.GetTxQueueProps = kv3303GetTxQueueProps;           // 22
  // A shared stub fills this slot, so changes to kv3302ResetTxQueue have no counterpart here.
  o.ResetTxQueue = kyr_hal_stub_ret1_u32;              // 24
  o.GetTxDP = kv3303GetTxDP;                           // 25
  o.SetTxDP = kv3303SetTxDP;                           // 26
  o.NumTxPending = kv3303NumTxPending;                 // 27
  o.StartTxDma = kv3303StartTxDma;                     // 28
  o.StopTxDma = kv3303StopTxDma;                       // 29
  o.SetupTxDesc = kv3303SetupTxDesc;                   // 31
  o.GetTxIntrQueue = kv3303GetTxIntrQueue;             // 36
  o.GetRxDP = kv3303GetRxDP;                           // 38
  o.SetRxDP = kv3303SetRxDP;                           // 39
  o.SetRxFilter = kv3303SetRxFilter;                   // 48
  o.GetCapability = kv3303GetCapability;               // 53
  // Reading the address uses the kv3301 function while setting it uses a kv3303 one, so the two
  // must agree on where the address is kept.
  o.GetMacAddress = kv3301GetMacAddress;               // 56
  o.SetMacAddress = kv3303SetMacAddress;               // 57
  o.GetBssIdMask = kv3301GetBssIdMask;                 // 58
  o.SetBssIdMask = kv3301SetBssIdMask;                 // 59
  // Another shared stub; per-channel power values are still computed by kyr_hal_chan_power, which
  // does not go through this slot.
  o.SetTxPowerLevel = kyr_hal_stub_ret0_u16_status;    // 60
  o.SetLedState = kv3303SetLedState;                   // 62
  o.WriteAssocId = kv3303WriteAssocId;                 // 65
  o.GpioCfgOutput = kv3303GpioCfgOutput;               // 66
  o.GpioGet = kv3303GpioGet;                           // 68
  o.SetRadioMode = kv3301SetRadioMode;                 // 88
  o.ResetKeyCacheEntry = kv3303ResetKeyCacheEntry;     // 92
  o.SetKeyCacheEntry = kv3303SetKeyCacheEntry;         // 94
  o.SetPowerMode = kv3303SetPowerMode;                 // 96
  o.BeaconInit = kv3303BeaconInit;                     // 103
  o.SetStationBeaconTimers = kv3303SetStationBeaconTimers;  // 104
  o.GetInterrupts = kv3303GetInterrupts;               // 109
  o.SetInterrupts = kv3303SetInterrupts;               // 110
  o.SetupTxDescShort = kv3303SetupTxDescShort;         // 111
  o.SetupTxRateSeries = kv3303SetupTxRateSeries;       // 112
  o.GetChannelEdges = kv3303GetChannelEdges;           // 126
  o.GetWirelessModes = kv3303GetWirelessModes;         // 127
  o.EepromRead = kv3303EepromRead;                     // 128
  o.GpioCfgOutputPriv = kv3303GpioCfgOutput;           // 130
  o.GpioGetPriv = kv3303GpioGet;                       // 132
  return t;
}

}  // namespace

// Being constexpr, the table is complete before any run-time initialiser runs. This holds only
// while kyr_hal_common_template and the maker functions stay usable in constant expressions.
constexpr kyr_hal kv3302_template = MakeKv3302Template();
constexpr kyr_hal kv3303_template = MakeKv3303Template();

// Values are matched to members by position, so their order must follow kh_regchip_desc. The
// counts come from sizeof, so a table can gain rows without a second edit. The PHY difference list
// is null with count 0 because the common PHY values are this chip's own.
const kh_regchip_desc kh_kv3302_desc = {
    KYR_HAL_DEVID_KV3302, "kv3302", 0xF00, /*guarded*/ 1, /*numTxQueues*/ 6,
    kKv3302RfTypes, sizeof kKv3302RfTypes / sizeof kKv3302RfTypes[0],
    nullptr, 0,
    kKv3302MacHead, sizeof kKv3302MacHead / sizeof kKv3302MacHead[0],
    &kv3302_template,
};

// Unlike KV3302 it has four transmit queues instead of six, is not marked guarded, and supplies
// eight PHY rows that replace common values. Its RF list drops types 8 and 9 and adds 13.
const kh_regchip_desc kh_kv3303_desc = {
    KYR_HAL_DEVID_KV3303, "kv3303", 0xB00, /*guarded*/ 0, /*numTxQueues*/ 4,
    kKv3303RfTypes, sizeof kKv3303RfTypes / sizeof kKv3303RfTypes[0],
    kKv3303PhyDiffs, sizeof kKv3303PhyDiffs / sizeof kKv3303PhyDiffs[0],
    kKv3303MacHead, sizeof kKv3303MacHead / sizeof kKv3303MacHead[0],
    &kv3303_template,
};
