// The part of the chip templates that all three chips share: header words, the slots with a
// fixed value and the common bodies. A chip builds its template from it at compile time and
// fills the slots it implements itself:
//   constexpr kyr_hal MakeTemplate() { kyr_hal t = kyr_hal_common_template(); t.ops.Reset = ...; return t; }
//   const kyr_hal kv33xx_template = MakeTemplate();
// Slots left null here are the chips' own (or, for 125, never set).
#pragma once

#include "kyr_hal/kyr_desc.h"
#include "kyr_hal/kyr_hal.h"

// Produces, as a constant expression, an operation table whose shared slots already point at a
// body. The result is a value, so one chip's later assignments cannot affect another's table, and
// each of them replaces the default set here. Bodies are assigned without casts, so one whose
// signature does not fit its slot fails to compile. Where the default is a constant stub, a
// returned 1 means only that the call was accepted, and a getter does not reflect what its setter
// was given.
constexpr kyr_hal kyr_hal_common_template() {
  // The braces zero the whole object, so a slot that is not assigned below is null rather than
  // indeterminate; a chip must fill it before anything calls through it.
  kyr_hal t{};
  t.ah_magic = KYR_HAL_MAGIC;
  t.ah_abi = KYR_HAL_ABI_VERSION;
  kyr_hal_ops& o = t.ops;
  o.SetChipActive = kyr_hal_stub_void_1u32;             // 5
  o.SetOperatingMode = kyr_hal_stub_void;               // 6
  o.Calibrate = kyr_hal_stub_ret1_chan_done;            // 7
  o.SetTxPowerLimit = kyr_hal_stub_ret1_u32;            // 8
  o.Reserved9 = kyr_hal_stub_void;                      // 9
  o.Reserved10 = kyr_hal_stub_void;                     // 10
  o.Reserved12 = kyr_hal_stub_ret0;                     // 12
  o.Reserved13 = kyr_hal_stub_ret0_ptr;                 // 13
  // Answers 0 and leaves the caller's channel array unwritten, so the array's contents mean
  // nothing after this call.
  o.GetClearedChannels = kyr_hal_stub_ret0_chans;       // 14
  o.GetCurrentChannel = kyr_hal_get_current_channel;    // 15
  o.Reserved16 = kyr_hal_stub_void;                     // 16
  o.Reserved17 = kyr_hal_stub_void;                     // 17
  o.Reserved18 = kyr_hal_stub_ret0_u32;                 // 18
  o.GetRateCtrlValue = kyr_hal_stub_ret0_rate_ctl;      // 19
  // A chip's own body must be assigned after this function returns; assigning the common template
  // afterwards would put the stub back.
  o.ReleaseTxQueue = kyr_hal_stub_ret1_u32;             // 23 (KV3301 has its own)
  o.Reserved30 = kyr_hal_stub_ret0_ptr3;                // 30
  o.SetupTxDescExt = kyr_hal_stub_ret1_desc_u32u32;     // 32
  o.FillTxDesc = kyr_hal_fill_tx_desc;                  // 33
  o.ClearTxDescStatus = kyr_hal_clear_tx_desc_status;   // 34
  o.ProcTxDesc = kyr_hal_proc_tx_desc;                  // 35
  o.IntrReqTxDesc = kyr_hal_intr_req_tx_desc;           // 37
  // This slot does nothing; of the receive slots here, StartReceive and StopReceive are the ones
  // with real common bodies.
  o.EnableReceive = kyr_hal_stub_void;                  // 40
  o.StopDmaReceive = kyr_hal_stub_ret1;                 // 41
  o.StartReceive = kyr_hal_start_receive;               // 42
  o.StopReceive = kyr_hal_stop_receive;                 // 43
  o.SetMulticastFilter = kyr_hal_stub_void_u32u32;      // 44 (KV3301 has its own)
  o.Reserved45 = kyr_hal_stub_ret1_u32;                 // 45
  o.Reserved46 = kyr_hal_stub_ret1_u32;                 // 46
  // Answers 0 whatever SetRxFilter was given, so the filter cannot be changed by
  // read-modify-write: OR-ing 0x10 into this answer and setting the result would request 0x10
  // alone.
  o.GetRxFilter = kyr_hal_stub_ret0;                    // 47
  o.SetupRxDesc = kyr_hal_setup_rx_desc;                // 49
  o.ProcRxDesc = kyr_hal_proc_rx_desc;                  // 50
  o.MonitorChannel = kyr_hal_stub_void_stats_chan;      // 51
  o.Reserved52 = kyr_hal_stub_void_ptr;                 // 52
  o.SetCapability = kyr_hal_set_capability_chip;        // 54
  o.Reserved55 = kyr_hal_stub_ret1_u32ptru32;           // 55
  // Answers 0 and does not store to the HAL_STATUS pointer, so the caller's status variable keeps
  // its earlier value.
  o.SetRegulatoryDomain = kyr_hal_stub_ret0_u16_status; // 61 (KV3301 has its own)
  o.SetSoftLedA = kyr_hal_stub_void_uchar;              // 63
  o.SetSoftLedB = kyr_hal_stub_void_uchar;              // 64
  o.GpioCfgMode = kyr_hal_stub_ret1_u32u32;             // 67
  o.GpioSet = kyr_hal_stub_ret1_u32u32;                 // 69
  o.Reserved70 = kyr_hal_stub_void_u32u32;              // 70
  o.Reserved71 = kyr_hal_stub_ret0;                     // 71
  // Each read gives 0, so the difference between two reads is 0 too and cannot measure elapsed
  // time.
  o.GetTsf64 = kyr_hal_stub_ret0_u64;                   // 72
  o.ResetTsf = kyr_hal_stub_void;                       // 73
  o.Reserved74 = kyr_hal_stub_ret1;                     // 74
  o.Reserved75 = kyr_hal_stub_void_ptr;                 // 75
  o.GetRfGain = kyr_hal_stub_ret0;                      // 76
  o.GetDefAntenna = kyr_hal_stub_ret0;                  // 77
  o.SetDefAntenna = kyr_hal_stub_void_1u32;             // 78
  o.SetSlotTime = kyr_hal_stub_ret1_u32;                // 79 (KV3301 has its own)
  // Independent of the SetSlotTime default: after SetSlotTime(20) answers 1, this still answers 9.
  o.GetSlotTime = kyr_hal_stub_ret9;                    // 80
  o.Reserved81 = kyr_hal_stub_ret1_u32;                 // 81
  o.Reserved82 = kyr_hal_stub_ret0;                     // 82
  o.Reserved83 = kyr_hal_stub_ret1_u32;                 // 83
  o.Reserved84 = kyr_hal_stub_ret0;                     // 84
  o.Reserved85 = kyr_hal_stub_ret0_u16u32;              // 85
  o.NotifyChannelSet = kyr_hal_stub_void_uchar_u32;     // 86
  o.SetQuiet = kyr_hal_stub_ret0_quiet;                 // 87
  // With this default the value is dropped although the answer is 1, so success here is no proof
  // that a register changed.
  o.WriteRegister = kyr_hal_stub_ret1_u32u32;           // 89 (KV3302 has its own)
  o.GetDescInfo = kyr_hal_get_desc_info;                // 90
  o.GetKeyCacheSize = kyr_hal_get_keycache_size;        // 91
  // Answers 0 for any index, even one just written through SetKeyCacheEntry, so it cannot be used
  // to find occupied entries.
  o.IsKeyCacheEntryValid = kyr_hal_stub_ret0_u16;       // 93
  o.SetKeyCacheEntryMac = kyr_hal_stub_ret1_u16_mac;    // 95
  o.FlushTx = kyr_hal_stub_ret1;                        // 97 (KV3301 has its own)
  o.Reserved98 = kyr_hal_stub_ret0;                     // 98
  o.SetWowPattern = kyr_hal_stub_void_wow;              // 99
  o.WowEnable = kyr_hal_stub_ret0_u32;                  // 100
  o.WowWakeUp = kyr_hal_stub_ret0;                      // 101
  o.GetChanNoise = kyr_hal_get_chan_noise;              // 102
  o.Reserved105 = kyr_hal_stub_void;                    // 105
  o.Reserved106 = kyr_hal_stub_ret1_u32;                // 106
  o.Reserved107 = kyr_hal_stub_ret1;                    // 107
  o.Reserved108 = kyr_hal_stub_ret1_ptr;                // 108
  // The aggregate slots 113 to 117 leave the descriptor exactly as it was, so nothing later may
  // rely on fields they would have set.
  o.SetupFirstAggrDesc = kyr_hal_stub_void_desc_u32;    // 113
  o.SetupAggrSubframeDesc = kyr_hal_stub_void_desc_u32; // 114
  o.SetupMidAggrDesc = kyr_hal_stub_void_desc;          // 115
  o.ClearAggrDesc = kyr_hal_stub_void_desc;             // 116
  o.SetTxDescOption = kyr_hal_stub_void_desc_u32;       // 117
  o.GetExtChanBusy = kyr_hal_stub_ret0;                 // 118
  o.SetMacMode = kyr_hal_stub_void_1u32;                // 119
  o.Reserved120 = kyr_hal_stub_ret1;                    // 120
  o.Reserved121 = kyr_hal_stub_void_1u32;               // 121
  o.Reserved122 = kyr_hal_stub_ret0;                    // 122
  o.Reserved123 = kyr_hal_stub_ret0_ptr3;               // 123
  o.Reserved124 = kyr_hal_stub_void;                    // 124
  // Already null from the braces above; unlike the stubbed Reserved slots, this one must not be
  // called.
  o.Reserved125 = nullptr;                              // 125: never set
  // Answers 1 but stores nothing, so a later EepromRead does not return the value passed here.
  o.EepromWrite = kyr_hal_stub_ret1_u32_u16;            // 129
  // Slots 131 and 133 repeat the defaults of 67 and 69. They are separate pointers, so a chip that
  // replaces one of a pair must replace the other as well if both are to behave alike.
  o.GpioCfgModePriv = kyr_hal_stub_ret1_u32u32;         // 131
  o.GpioSetPriv = kyr_hal_stub_ret1_u32u32;             // 133
  o.Reserved134 = kyr_hal_stub_void_u32u32;             // 134
  o.GetChipPowerLimits = kyr_hal_get_chip_power_limits; // 135
  o.DfsAttach = kyr_hal_stub_ret0;                      // 136
  o.DfsDetach = kyr_hal_stub_void;                      // 137
  return t;
}
