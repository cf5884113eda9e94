// Registry block of the 802.11 layer (registry group 2).
#pragma once

#include <platform/nt.h>

// One field per registry key, of the key's width, in the order of the
// registry table. The registry reader stores into it by field offset.
struct ieee80211_config {
  UCHAR rateCtrlEnable;
  ULONG TransmitRateSet;
  ULONG TransmitRetrySet;
  USHORT FragThreshold;
  UCHAR shortPreamble;
  USHORT adhocBand;
  UCHAR capLinkSp;
  ULONG scanTimePreSleep;
  ULONG sleepTimePostScan;
  USHORT SleepTimePwrSave;
  USHORT SleepTimePerf;
  ULONG AwakeTimePwrSave;
  ULONG AwakeTimePerf;
  UCHAR overrideACstatus;
  UCHAR wowEnable;
  UCHAR translateNullSsid;
  ULONG regCapBits;
  UCHAR defaultIbssChannel;
  UCHAR ignore11dBeacon;
  UCHAR htDupIeEnable;
  UCHAR htVendorIeEnable;
  UCHAR cwmMode;
  UCHAR cwmExtOffset;
  UCHAR cwmExtProtMode;
  UCHAR cwmExtProtSpacing;
  UCHAR cwmEnable;
  UCHAR cwmExtBusyThreshold;
  UCHAR cwmIgnoreExtCCA;
  UCHAR kfeat;
};

// Copies the block into the module-wide configuration; returns 0.
int ieee80211_set_config(ieee80211_config config);

// The module-wide configuration the 802.11 layer reads.
const ieee80211_config* ieee80211_get_config();
