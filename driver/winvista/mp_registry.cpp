/*
 * Loads the driver's settings from the NDIS configuration into six global structures and writes
 * selected fields back, both driven by tables instead of code per setting. A table row holds the
 * key, value type, field offset and width, default and permitted range, so one loop can serve
 * structures of different types. MpReadRegistryParameters opens the configuration, runs
 * MpReadRegistryGroup over the six groups and closes it; if the open fails, the same loop runs
 * without a handle and fills in defaults. The structures are shared, so a later adapter's read
 * replaces what an earlier one loaded. MpWriteRegistryGroup uses the same kind of row in the other
 * direction.
 */
#include "winvista/mp_registry.h"

#include <platform/dot11.h>

#include <cstring>

#include "extensible/sta_api.h"
#include "kyr/winvista/kyr_hw.h"
#include "kyr_hal/kyr_hal_api.h"
#include "net80211/ieee80211_config.h"

namespace {

// Group structures: driver-wide, refilled by each adapter's initialisation.
MP_ADAPTER_CONFIG g_group0;
STA_REG_PARAMS g_group1;
ieee80211_config g_group2;
kyr_config g_group3;
kyr_hal_params g_group4;
MP_DEBUG_LEVELS g_group5;

constexpr ULONG kUtf16Limit = 266;  // bytes of UTF-16 text accepted from the registry

// The array reference lets the compiler count the key. N includes the terminator, so u"ccode" has
// N = 6 and yields a length of 10 bytes and a maximum length of 12. Callback is left null, so a
// callback row can't be built with this helper alone.
template <size_t N>
constexpr MP_REG_ENTRY Entry(const char16_t (&key)[N], ULONG type, ULONG offset, ULONG width, ULONG def, ULONG lo,
                             ULONG hi, PCSTR defText = nullptr) {
  return MP_REG_ENTRY{(USHORT)((N - 1) * 2), (USHORT)(N * 2), key, type, offset, width, def, lo, hi, defText,
                      nullptr};
}

// The field name doubles as the registry key, so renaming a member silently changes the key that
// is looked up and existing settings stop being found. Offset and width come from the member
// itself and follow a change of its type.
#define INT_ENTRY(S, F, def, lo, hi) \
  Entry(u## #F, MP_REG_INT, (ULONG)offsetof(S, F), (ULONG)sizeof(S::F), def, lo, hi)
// For keys that differ from the member name or can't be C++ identifiers, such as
// "*ReceiveBuffers", which fills RxBufferCount.
#define KEY_ENTRY(key, S, F, def, lo, hi) \
  Entry(key, MP_REG_INT, (ULONG)offsetof(S, F), (ULONG)sizeof(S::F), def, lo, hi)

const MP_REG_ENTRY kGroup0[] = {
    KEY_ENTRY(u"*ReceiveBuffers", MP_ADAPTER_CONFIG, RxBufferCount, 256, 64, 512),
    KEY_ENTRY(u"*TransmitBuffers", MP_ADAPTER_CONFIG, TxContextCount, 512, 64, 512),
    KEY_ENTRY(u"radioEnable", MP_ADAPTER_CONFIG, RadioEnable, 1, 0, 1),
    KEY_ENTRY(u"radioEnableInterval", MP_ADAPTER_CONFIG, RadioEnableInterval, 0, 0, 65535),
    KEY_ENTRY(u"bSurpriseRemoveOK", MP_ADAPTER_CONFIG, SurpriseRemoveOk, 0, 0, 1),
    KEY_ENTRY(u"bDTMTestMode", MP_ADAPTER_CONFIG, DtmTestMode, 0, 0, 1),
};

const MP_REG_ENTRY kGroup1[] = {
    INT_ENTRY(STA_REG_PARAMS, roamRssiA, 24, 0, 95),
    INT_ENTRY(STA_REG_PARAMS, roamRssiB, 24, 0, 95),
    INT_ENTRY(STA_REG_PARAMS, roamRssiBOnly, 24, 0, 95),
    INT_ENTRY(STA_REG_PARAMS, roamRateA, 24000, 0, 54000),
    INT_ENTRY(STA_REG_PARAMS, roamRateB, 9000, 0, 11000),
    INT_ENTRY(STA_REG_PARAMS, roamRateBOnly, 5000, 0, 11000),
    INT_ENTRY(STA_REG_PARAMS, bssAgingPeriod, 120, 0, 65535),
    INT_ENTRY(STA_REG_PARAMS, clearListOnScan, 0, 0, 1),
    INT_ENTRY(STA_REG_PARAMS, bkScanEnable, 1, 0, 1),
    INT_ENTRY(STA_REG_PARAMS, bkScanMaxDeferralTime, 500, 0, 65535),
    INT_ENTRY(STA_REG_PARAMS, scanTimeValid, 60, 0, 600),
    INT_ENTRY(STA_REG_PARAMS, debugMode, 0, 0, 65535),
    INT_ENTRY(STA_REG_PARAMS, prohibitAny, 0, 0, 1),
};

// A row with range 0 to 0xFFFFFFFF accepts whatever integer the registry holds, since the
// comparison is on an unsigned 32-bit value.
const MP_REG_ENTRY kGroup2[] = {
    INT_ENTRY(ieee80211_config, rateCtrlEnable, 1, 0, 1),
    INT_ENTRY(ieee80211_config, TransmitRateSet, 0xFFFFFFFFu, 0, 0xFFFFFFFFu),
    INT_ENTRY(ieee80211_config, TransmitRetrySet, 0x03030303u, 0, 0xFFFFFFFFu),
    INT_ENTRY(ieee80211_config, FragThreshold, DOT11_MAX_PDU_SIZE, DOT11_MIN_PDU_SIZE, 32767),
    INT_ENTRY(ieee80211_config, shortPreamble, 1, 0, 1),
    INT_ENTRY(ieee80211_config, adhocBand, 0x1FE6F, 0, 65535),
    INT_ENTRY(ieee80211_config, capLinkSp, 0, 0, 2),
    INT_ENTRY(ieee80211_config, scanTimePreSleep, 300, 0, 65535),
    INT_ENTRY(ieee80211_config, sleepTimePostScan, 60, 0, 65535),
    INT_ENTRY(ieee80211_config, SleepTimePwrSave, 1000, 100, 65535),
    INT_ENTRY(ieee80211_config, SleepTimePerf, 100, 100, 65535),
    INT_ENTRY(ieee80211_config, AwakeTimePwrSave, 400, 1, 65535),
    INT_ENTRY(ieee80211_config, AwakeTimePerf, 400, 1, 65535),
    INT_ENTRY(ieee80211_config, overrideACstatus, 0, 0, 1),
    INT_ENTRY(ieee80211_config, wowEnable, 0, 0, 1),
    INT_ENTRY(ieee80211_config, translateNullSsid, 0, 0, 1),
    INT_ENTRY(ieee80211_config, regCapBits, 0, 0, 65535),
    INT_ENTRY(ieee80211_config, defaultIbssChannel, 7, 1, 13),
    INT_ENTRY(ieee80211_config, ignore11dBeacon, 0, 0, 1),
    INT_ENTRY(ieee80211_config, htDupIeEnable, 0, 0, 1),
    INT_ENTRY(ieee80211_config, htVendorIeEnable, 1, 0, 1),
    INT_ENTRY(ieee80211_config, cwmMode, 1, 0, 15),
    INT_ENTRY(ieee80211_config, cwmExtOffset, 255, 0, 255),
    INT_ENTRY(ieee80211_config, cwmExtProtMode, 0, 0, 15),
    INT_ENTRY(ieee80211_config, cwmExtProtSpacing, 0, 0, 15),
    INT_ENTRY(ieee80211_config, cwmEnable, 1, 0, 1),
    INT_ENTRY(ieee80211_config, cwmExtBusyThreshold, 30, 0, 100),
    INT_ENTRY(ieee80211_config, cwmIgnoreExtCCA, 0, 0, 1),
    INT_ENTRY(ieee80211_config, kfeat, 255, 0, 255),
};

// Two rows here are not integers. NetworkAddress goes through ReadNetworkAddress, which never
// looks at the default or range, and ccode is text whose width of 4 leaves three characters plus
// the terminator.
const MP_REG_ENTRY kGroup3[] = {
    INT_ENTRY(kyr_config, BusConfig, 128, 0, 65535),
    Entry(u"NetworkAddress", MP_REG_NETADDR, (ULONG)offsetof(kyr_config, NetworkAddress), 6, 0, 0, 0),
    INT_ENTRY(kyr_config, CalibrationTime, 30, 0, 65535),
    INT_ENTRY(kyr_config, gpioPinFunc0, 255, 0, 255),
    INT_ENTRY(kyr_config, gpioPinFunc1, 255, 0, 255),
    INT_ENTRY(kyr_config, gpioPinFunc2, 255, 0, 255),
    INT_ENTRY(kyr_config, gpioFunc0ActHi, 0, 0, 1),
    INT_ENTRY(kyr_config, gpioFunc1ActHi, 0, 0, 1),
    INT_ENTRY(kyr_config, gpioFunc2ActHi, 0, 0, 1),
    INT_ENTRY(kyr_config, WiFiLEDEnable, 0, 0, 1),
    INT_ENTRY(kyr_config, softLEDEnable, 0, 0, 1),
    INT_ENTRY(kyr_config, swapDefaultLED, 0, 0, 1),
    INT_ENTRY(kyr_config, LinkLEDFunc, 0, 0, 65535),
    INT_ENTRY(kyr_config, ActivityLEDFunc, 0, 0, 65535),
    INT_ENTRY(kyr_config, ConnectionLEDFunc, 0, 0, 65535),
    INT_ENTRY(kyr_config, gpioLedCustom, 0, 0, 255),
    INT_ENTRY(kyr_config, LinkLEDDefaultOn, 0, 0, 1),
    INT_ENTRY(kyr_config, HwTxRetries, 4, 1, 15),
    INT_ENTRY(kyr_config, tpc, 0, 0, 4),
    INT_ENTRY(kyr_config, extendedChanMode, 1, 0, 1),
    INT_ENTRY(kyr_config, overRideTxPower, 0, 0, 30),
    INT_ENTRY(kyr_config, enableFCC3, 0, 0, 1),
    INT_ENTRY(kyr_config, DmaStopWaitTime, 4, 4, 65535),
    INT_ENTRY(kyr_config, pciDetectEnable, 0, 0, 1),
    INT_ENTRY(kyr_config, singleWriteKC, 0, 0, 1),
    INT_ENTRY(kyr_config, smbiosEnable, 3, 0, 3),
    INT_ENTRY(kyr_config, userCoverageClass, 255, 0, 255),
    INT_ENTRY(kyr_config, pciCacheLineSize, 0, 0, 15),
    INT_ENTRY(kyr_config, pcieDisableAspmOnRfWake, 0, 0, 1),
    INT_ENTRY(kyr_config, pcieAspm, 0, 0, 3),
    INT_ENTRY(kyr_config, wModeSelect, 0x1FE6F, 0, 0xFFFFFFFFu),
    INT_ENTRY(kyr_config, NetBand, 0x1FE6F, 0, 0xFFFFFFFFu),
    INT_ENTRY(kyr_config, regdmn, 0, 0, 0xFFFFFFFFu),
    Entry(u"ccode", MP_REG_ANSI, (ULONG)offsetof(kyr_config, ccode), 4, 0, 0, 0, ""),
    INT_ENTRY(kyr_config, txAggrEnable, 1, 0, 1),
    INT_ENTRY(kyr_config, rxAggrEnable, 1, 0, 1),
    INT_ENTRY(kyr_config, aggrLimit, 65535, 1024, 65535),
    INT_ENTRY(kyr_config, aggrSubframes, 32, 2, 64),
    INT_ENTRY(kyr_config, aggrProtEnable, 0, 0, 1),
    INT_ENTRY(kyr_config, aggrProtDuration, 8192, 0, 32767),
    INT_ENTRY(kyr_config, aggrProtMax, 8192, 0, 65535),
    INT_ENTRY(kyr_config, txChainMask, 0, 0, 7),
    INT_ENTRY(kyr_config, rxChainMask, 0, 0, 7),
    INT_ENTRY(kyr_config, txChainMaskLegacy, 1, 0, 5),
    INT_ENTRY(kyr_config, rxChainMaskLegacy, 1, 0, 7),
    INT_ENTRY(kyr_config, rxChainDetect, 0, 0, 1),
    INT_ENTRY(kyr_config, rxChainDetectRef, 0, 0, 2),
    INT_ENTRY(kyr_config, rxChainDetectThreshA, 35, 0, 128),
    INT_ENTRY(kyr_config, rxChainDetectThreshG, 35, 0, 128),
    INT_ENTRY(kyr_config, rxChainDetectDeltaA, 30, 0, 128),
    INT_ENTRY(kyr_config, rxChainDetectDeltaG, 30, 0, 128),
    INT_ENTRY(kyr_config, txCoalescingEnable, 0, 0, 2),
    INT_ENTRY(kyr_config, chipId, 0, 0, 3),
};

const MP_REG_ENTRY kGroup4[] = {
    INT_ENTRY(kyr_hal_params, halPciePowerSaveEnable, 0, 0, 2),
    INT_ENTRY(kyr_hal_params, halPcieL1SKPEnable, 1, 0, 1),
    INT_ENTRY(kyr_hal_params, halPcieClockReq, 0, 0, 1),
    INT_ENTRY(kyr_hal_params, htEnable, 1, 0, 1),
    INT_ENTRY(kyr_hal_params, ofdmTrigLow, 200, 0, 65535),
    INT_ENTRY(kyr_hal_params, ofdmTrigHigh, 500, 0, 65535),
    INT_ENTRY(kyr_hal_params, cckTrigLow, 100, 0, 65535),
    INT_ENTRY(kyr_hal_params, cckTrigHigh, 200, 0, 65535),
    INT_ENTRY(kyr_hal_params, enableANI, 1, 0, 1),
    INT_ENTRY(kyr_hal_params, noiseImmunityLvl, 4, 0, 4),
    INT_ENTRY(kyr_hal_params, ofdmWeakSigDet, 1, 0, 1),
    INT_ENTRY(kyr_hal_params, cckWeakSigThr, 0, 0, 1),
    INT_ENTRY(kyr_hal_params, spurImmunityLvl, 2, 0, 7),
    INT_ENTRY(kyr_hal_params, firStepLvl, 0, 0, 2),
    INT_ENTRY(kyr_hal_params, rssiThrHigh, 40, 0, 127),
    INT_ENTRY(kyr_hal_params, rssiThrLow, 7, 0, 127),
    INT_ENTRY(kyr_hal_params, antennaSwitch, 0, 0, 2),
    INT_ENTRY(kyr_hal_params, antennaSwitchSwap, 0, 0, 1),
    INT_ENTRY(kyr_hal_params, forceBias, 0, 0, 7),
    INT_ENTRY(kyr_hal_params, forceBiasAuto, 1, 0, 1),
    INT_ENTRY(kyr_hal_params, disableTurboG, 2, 0, 2),
    INT_ENTRY(kyr_hal_params, radioSwitch, 0, 0, 1),
    INT_ENTRY(kyr_hal_params, antDiversityEnable, 0, 0, 1),
    INT_ENTRY(kyr_hal_params, antMonitorDur1, 100, 50, 1000),
    INT_ENTRY(kyr_hal_params, antMonitorDur2, 1, 1, 30),
    INT_ENTRY(kyr_hal_params, antNiceSigThr, 48, 32, 72),
    INT_ENTRY(kyr_hal_params, defaultAntenna, 0, 0, 1),
};

const MP_REG_ENTRY kGroup5[] = {
    INT_ENTRY(MP_DEBUG_LEVELS, roamDebugLevel, 0, 0, 256),
    INT_ENTRY(MP_DEBUG_LEVELS, powerDebugLevel, 0, 0, 256),
    INT_ENTRY(MP_DEBUG_LEVELS, rxDebugLevel, 0, 0, 256),
    INT_ENTRY(MP_DEBUG_LEVELS, oidDebugLevel, 0, 0, 256),
    INT_ENTRY(MP_DEBUG_LEVELS, txDebugLevel, 0, 0, 256),
    INT_ENTRY(MP_DEBUG_LEVELS, mlmeDebugLevel, 0, 0, 256),
    INT_ENTRY(MP_DEBUG_LEVELS, cservDebugLevel, 0, 0, 256),
    INT_ENTRY(MP_DEBUG_LEVELS, ccxDebugLevel, 0, 0, 256),
};

// Adding or removing a row breaks the build until the count here is changed too, which guards
// against rows lost or doubled by accident.
static_assert(ARRAYSIZE(kGroup0) == 6 && ARRAYSIZE(kGroup1) == 13 && ARRAYSIZE(kGroup2) == 29 &&
              ARRAYSIZE(kGroup3) == 53 && ARRAYSIZE(kGroup4) == 27 && ARRAYSIZE(kGroup5) == 8);

// Key of an entry as a counted UTF-16 string in the caller's buffer.
struct KeyBuffer {
  WCHAR text[64];
  // Points into text of the same object, so a KeyBuffer must not be copied and must outlive the
  // NDIS call that uses it.
  NDIS_STRING str;
};

// Key lengths are in bytes, hence the division: 10 bytes for "ccode" give 5 characters. The string
// is counted and gets no terminator. A key over 64 characters would be cut and so name a different
// value.
void MakeKey(const MP_REG_ENTRY& e, KeyBuffer* kb) {
  ULONG chars = e.KeyLength / 2;
  if (chars > ARRAYSIZE(kb->text)) chars = ARRAYSIZE(kb->text);
  for (ULONG i = 0; i < chars; i++) kb->text[i] = (WCHAR)e.Key[i];
  kb->str.Length = (USHORT)(chars * 2);
  kb->str.MaximumLength = (USHORT)sizeof(kb->text);
  kb->str.Buffer = kb->text;
}

// Address, MAC, text and callback rows are all requested as strings; their own conversion happens
// later.
NDIS_PARAMETER_TYPE ParameterTypeOf(ULONG type) {
  if (type == MP_REG_INT) return NdisParameterInteger;
  if (type == MP_REG_HEX) return NdisParameterHexInteger;
  return NdisParameterString;
}

// Reads one value; NULL when it is absent or NDIS gave it another type than asked for.
PNDIS_CONFIGURATION_PARAMETER ReadValue(NDIS_HANDLE config, const MP_REG_ENTRY& e) {
  // Without a handle every value counts as absent, which is how a failed open turns into a full
  // set of defaults.
  if (config == nullptr) return nullptr;
  KeyBuffer kb;
  MakeKey(e, &kb);
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  PNDIS_CONFIGURATION_PARAMETER param = nullptr;
  NDIS_PARAMETER_TYPE want = ParameterTypeOf(e.Type);
  NdisReadConfiguration(&status, &param, config, &kb.str, want);
  // ParameterData is a union, so the type has to match before a caller reads IntegerData or
  // StringData; otherwise a string's length and pointer could be taken for a number.
  if (status != NDIS_STATUS_SUCCESS || param == nullptr || param->ParameterType != want) return nullptr;
  // The parameter block belongs to NDIS and lasts only until the configuration is closed, so
  // callers copy what they need before that.
  return param;
}

// Fills two outputs by different rules. The field receives the bytes as configured, while
// currentAddress changes to them only if they pass the checks below. When the value is absent or
// can't be read, both are zeroed; when it is present but rejected, currentAddress keeps what it
// had. A null currentAddress is allowed.
void ReadNetworkAddress(NDIS_HANDLE config, PUCHAR currentAddress, PUCHAR field, ULONG width,
                        BOOLEAN present) {
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  PVOID address = nullptr;
  UINT length = 0;
  // The caller's string read only shows that the key exists; NDIS does the conversion from text to
  // bytes here.
  if (present) NdisReadNetworkAddress(&status, &address, &length, config);
  ULONG fieldBytes = width < 6 ? width : 6;
  if (!present || status != NDIS_STATUS_SUCCESS || address == nullptr) {
    std::memset(field, 0, fieldBytes);
    if (currentAddress != nullptr) std::memset(currentAddress, 0, 6);
    return;
  }
  // Copies the smaller of the two sizes, so neither the field nor the buffer from NDIS is overrun.
  std::memcpy(field, address, width < length ? width : length);
  // Only a six-byte individual address other than the two placeholder patterns overrides.
  if (length != 6) return;
  static const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  static const UCHAR kPlaceholder[6] = {0x00, 0x02, 0x04, 0x06, 0x08, 0x0A};
  const UCHAR* mac = (const UCHAR*)address;
  // The lowest bit of the first byte marks a group address: 0x01 is refused, while 0x02, a locally
  // administered address, passes.
  if (std::memcmp(mac, kBroadcast, 6) != 0 && std::memcmp(mac, kPlaceholder, 6) != 0 && (mac[0] & 1) == 0 &&
      currentAddress != nullptr) {
    std::memcpy(currentAddress, mac, 6);
  }
}

// ANSI text of a present string value (ASCII kept, anything else '?'), bounded by the buffer.
void ReadText(PNDIS_CONFIGURATION_PARAMETER param, const MP_REG_ENTRY& e, CHAR (&text)[MP_REG_TEXT_BUFFER]) {
  std::memset(text, 0, sizeof(text));
  ULONG length = 0;
  // Length is in bytes and the test is strict, so 264 bytes (132 characters) are accepted and then
  // cut to the buffer, while 266 bytes or more count as absent and select the default text. An
  // empty value that is present stays empty and does not select the default.
  if (param != nullptr && param->ParameterData.StringData.Length < kUtf16Limit) {
    ULONG chars = param->ParameterData.StringData.Length / 2;
    if (chars > MP_REG_TEXT_BUFFER - 1) chars = MP_REG_TEXT_BUFFER - 1;
    for (ULONG i = 0; i < chars; i++) {
      WCHAR c = param->ParameterData.StringData.Buffer[i];
      // One character in gives one character out, so the length stays as computed; a surrogate
      // pair becomes two question marks.
      text[i] = c < 0x80 ? (CHAR)c : '?';
    }
    length = chars;
  } else if (e.DefaultText != nullptr) {
    length = (ULONG)strnlen(e.DefaultText, MP_REG_TEXT_BUFFER - 1);
    std::memcpy(text, e.DefaultText, length);
  }
  text[length] = 0;
}

// On success the caller owns the handle and must pass it to NdisCloseConfiguration.
NDIS_STATUS OpenConfiguration(NDIS_HANDLE adapterHandle, NDIS_HANDLE* config) {
  NDIS_CONFIGURATION_OBJECT obj;
  std::memset(&obj, 0, sizeof(obj));
  obj.Header.Type = 0xA9;
  obj.Header.Revision = 1;
  obj.Header.Size = 24;
  obj.NdisHandle = adapterHandle;
  obj.Flags = 0;
  *config = nullptr;
  return NdisOpenConfigurationEx(&obj, config);
}

}  // namespace

// The position in this array is the group number that MpGetRegistryGroupData takes, so reordering
// it hands callers a structure of another type.
const MP_REG_GROUP MpRegistryGroups[MP_REG_GROUP_COUNT] = {
    {&g_group0, kGroup0, ARRAYSIZE(kGroup0)}, {&g_group1, kGroup1, ARRAYSIZE(kGroup1)},
    {&g_group2, kGroup2, ARRAYSIZE(kGroup2)}, {&g_group3, kGroup3, ARRAYSIZE(kGroup3)},
    {&g_group4, kGroup4, ARRAYSIZE(kGroup4)}, {&g_group5, kGroup5, ARRAYSIZE(kGroup5)},
};

// Uses the same key as the row in kGroup0, but its offset is into MP_ADAPTER. The structure passed
// along with this table must therefore be the adapter, not an MP_ADAPTER_CONFIG.
const MP_REG_ENTRY MpRadioEnableWriteTable[1] = {
    KEY_ENTRY(u"radioEnable", MP_ADAPTER, RadioEnable, 1, 0, 1),
};

// Returns the shared structure itself, not a copy, and null for a group number out of range. The
// pointer is untyped, so the caller's cast has to match the group.
PVOID MpGetRegistryGroupData(ULONG group) {
  return group < MP_REG_GROUP_COUNT ? MpRegistryGroups[group].Structure : nullptr;
}

// Narrowing to a variable of the right size first makes the copy independent of byte order and of
// the field's alignment. High bits are dropped without notice: 300 stored with width 1 becomes 44,
// so a row's default and maximum must fit its field. Widths other than 1, 2 and 4 store nothing.
void MpStoreRegistryValue(PVOID field, ULONG width, ULONG value) {
  switch (width) {
    case 1: {
      UCHAR v = (UCHAR)value;
      std::memcpy(field, &v, 1);
      break;
    }
    case 2: {
      USHORT v = (USHORT)value;
      std::memcpy(field, &v, 2);
      break;
    }
    case 4:
      std::memcpy(field, &value, 4);
      break;
    default:
      break;
  }
}

// Has no failure result: a value that is missing, of the wrong type or out of range is replaced
// row by row, and the loop goes on. A null config is valid and gives defaults throughout.
void MpReadRegistryGroup(NDIS_HANDLE config, PUCHAR currentAddress, PVOID structure, const MP_REG_ENTRY* entries,
                         ULONG count) {
  for (ULONG i = 0; i < count; i++) {
    const MP_REG_ENTRY& e = entries[i];
    PUCHAR field = (PUCHAR)structure + e.FieldOffset;
    PNDIS_CONFIGURATION_PARAMETER param = ReadValue(config, e);
    if (e.Type == MP_REG_INT || e.Type == MP_REG_HEX) {
      // An out-of-range value is discarded, not clamped: 600 for "*ReceiveBuffers", whose range is
      // 64 to 512, gives the default 256 and not 512. The default itself is not tested against the
      // range.
      ULONG value = e.Default;
      if (param != nullptr) {
        ULONG v = param->ParameterData.IntegerData;
        if (v >= e.Minimum && v <= e.Maximum) value = v;
      }
      MpStoreRegistryValue(field, e.Width, value);
      continue;
    }
    if (e.Type == MP_REG_NETADDR) {
      ReadNetworkAddress(config, currentAddress, field, e.Width, param != nullptr);
      continue;
    }
    CHAR text[MP_REG_TEXT_BUFFER];
    ReadText(param, e, text);
    switch (e.Type) {
      case MP_REG_ANSI:
        if (e.Width > 0) {
          // Stops one short of the width to keep room for the terminator, so "USAX" in the
          // four-byte ccode field is stored as "USA".
          ULONG n = (ULONG)strnlen(text, e.Width - 1);
          std::memcpy(field, text, n);
          field[n] = 0;
        }
        break;
      case MP_REG_MAC:
        // The parser writes bytes as it finds them, so a failed parse can leave part of an address
        // behind; clearing the field prevents a mixture of old and new bytes.
        if (e.Width >= 6 && !MpParseMacAddress(text, (ULONG)std::strlen(text), field)) std::memset(field, 0, 6);
        break;
      case MP_REG_CALLBACK:
        // The callback converts the text and returns 0 to refuse it. It isn't called for an absent
        // value, so the numeric default applies then, and that default is stored only for widths
        // 1, 2 and 4.
        if (param == nullptr || e.Callback == nullptr || e.Callback(text, field, e.Width) == 0)
          MpStoreRegistryValue(field, e.Width, e.Default);
        break;
      default:
        break;
    }
  }
}

// All groups are read under one handle, which is closed only after the last row because the
// parameter blocks depend on it. The caller gets no sign of whether values came from the registry
// or from defaults.
void MpReadRegistryParameters(NDIS_HANDLE adapterHandle, PUCHAR currentAddress) {
  NDIS_HANDLE config = nullptr;
  if (OpenConfiguration(adapterHandle, &config) != NDIS_STATUS_SUCCESS) config = nullptr;
  for (ULONG g = 0; g < MP_REG_GROUP_COUNT; g++) {
    const MP_REG_GROUP& group = MpRegistryGroups[g];
    MpReadRegistryGroup(config, currentAddress, group.Structure, group.Entries, group.Count);
  }
  if (config != nullptr) NdisCloseConfiguration(config);
}

// Stops at the first row that fails and returns its status; rows already written stay written, so
// a failure can leave a partial update. Defaults and ranges are not consulted, and rows of an
// unknown type are skipped.
NDIS_STATUS MpWriteRegistryGroup(NDIS_HANDLE config, PVOID structure, const MP_REG_ENTRY* entries, ULONG count) {
  for (ULONG i = 0; i < count; i++) {
    const MP_REG_ENTRY& e = entries[i];
    PUCHAR field = (PUCHAR)structure + e.FieldOffset;
    NDIS_CONFIGURATION_PARAMETER param;
    std::memset(&param, 0, sizeof(param));
    CHAR text[MP_REG_TEXT_BUFFER];
    std::memset(text, 0, sizeof(text));
    // Declared at loop level because param keeps a pointer to it until NdisWriteConfiguration
    // below; inside the isText block it would be gone by then.
    WCHAR wide[MP_REG_TEXT_BUFFER / 2];
    BOOLEAN isText = FALSE;
    if (e.Type == MP_REG_INT || e.Type == MP_REG_HEX) {
      ULONG value = 0;
      if (e.Width == 1) value = field[0];
      else if (e.Width == 2) {
        USHORT v;
        std::memcpy(&v, field, 2);
        value = v;
      } else if (e.Width == 4) std::memcpy(&value, field, 4);
      param.ParameterType = ParameterTypeOf(e.Type);
      param.ParameterData.IntegerData = value;
    } else if (e.Type == MP_REG_MAC || e.Type == MP_REG_NETADDR) {
      ULONG len = 0;
      MpFormatMacAddress(field, text, &len);
      isText = TRUE;
    } else if (e.Type == MP_REG_CALLBACK) {
      // Here the callback is expected to produce the text from the field, the reverse of the read
      // path, and it starts with a zeroed buffer. A missing callback or a result of 0 ends the
      // whole write.
      if (e.Callback == nullptr || e.Callback(text, field, e.Width) == 0) return NDIS_STATUS_NOT_ACCEPTED;
      text[MP_REG_TEXT_BUFFER - 1] = 0;
      isText = TRUE;
    } else if (e.Type == MP_REG_ANSI) {
      // The bound keeps the scan inside a field that has no terminator, and the zeroed buffer
      // supplies one after the copied bytes.
      ULONG n = (ULONG)strnlen((PCSTR)field, e.Width < sizeof(text) ? e.Width : sizeof(text) - 1);
      std::memcpy(text, field, n);
      isText = TRUE;
    } else {
      continue;
    }
    if (isText) {
      // Text longer than the wide buffer is cut. The result is a counted string, so it needs no
      // terminator even when it fills the buffer.
      ULONG n = (ULONG)strnlen(text, ARRAYSIZE(wide));
      // The cast prevents sign extension: where char is signed, byte 0xE9 would otherwise widen to
      // 0xFFE9 instead of 0x00E9.
      for (ULONG c = 0; c < n; c++) wide[c] = (UCHAR)text[c];
      param.ParameterType = NdisParameterString;
      param.ParameterData.StringData.Length = (USHORT)(n * 2);
      param.ParameterData.StringData.MaximumLength = (USHORT)sizeof(wide);
      param.ParameterData.StringData.Buffer = wide;
    }
    KeyBuffer kb;
    MakeKey(e, &kb);
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NdisWriteConfiguration(&status, config, &kb.str, &param);
    if (status != NDIS_STATUS_SUCCESS) return status;
  }
  return NDIS_STATUS_SUCCESS;
}

// Returns nothing, so neither a failed open nor a failed row reaches the caller. Unlike reading,
// writing can't go on without a handle.
void MpWriteRegistryParameters(NDIS_HANDLE adapterHandle, PVOID structure, const MP_REG_ENTRY* entries, ULONG count) {
  NDIS_HANDLE config = nullptr;
  if (OpenConfiguration(adapterHandle, &config) != NDIS_STATUS_SUCCESS || config == nullptr) return;
  MpWriteRegistryGroup(config, structure, entries, count);
  NdisCloseConfiguration(config);
}

// Accepts one or two hex digits per byte, with separators optional: "0:1A-2.3:4:5" gives 00 1A 02
// 03 04 05, and "001A2B3C4D5E" works as well. Returns TRUE only after six bytes; text after the
// sixth is not examined. Bytes go to out as they complete, so out may be partly filled when the
// result is FALSE.
BOOLEAN MpParseMacAddress(PCSTR text, ULONG length, PUCHAR out) {
  ULONG stored = 0;
  ULONG digits = 0;
  UCHAR value = 0;
  for (ULONG i = 0; i < length && stored < 6; i++) {
    CHAR c = text[i];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d >= 0) {
      value = (UCHAR)((value << 4) + d);
      digits++;
    } else if (c == ':' || c == '-' || c == '.') {
      // With no digit pending a separator does nothing, so the one after a two-digit byte, or a
      // repeated one, is skipped.
      if (digits == 1) digits = 2;  // completes the byte
    } else {
      // Any other character ends the parse, and a single digit still pending is lost.
      break;
    }
    // A lone digit at the very end has no separator after it to complete the byte, so the end of
    // the text does that.
    if (digits == 1 && i + 1 == length) digits = 2;
    if (digits == 2) {
      out[stored++] = value;
      digits = 0;
      value = 0;
    }
  }
  return stored == 6 ? TRUE : FALSE;
}

// The buffer must hold 18 characters: 12 digits, 5 dashes and the terminator, which the reported
// length of 17 leaves out. MpParseMacAddress reads this form back.
BOOLEAN MpFormatMacAddress(const UCHAR* mac, PCHAR text, PULONG length) {
  static const char kDigits[] = "0123456789ABCDEF";
  ULONG pos = 0;
  for (ULONG i = 0; i < 6; i++) {
    if (i != 0) text[pos++] = '-';
    text[pos++] = kDigits[mac[i] >> 4];
    text[pos++] = kDigits[mac[i] & 0xF];
  }
  text[pos] = 0;
  *length = pos;
  return TRUE;
}
