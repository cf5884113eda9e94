// Handlers of the Native 802.11 MAC and PHY OIDs (query, set and method forms of MpOidHandlers).
#pragma once

#include "winvista/mp_oids.h"

// TRUE (and the running scan made forced) when one of the bits is set: a change must wait.
BOOLEAN MpScanBlocksChange(PMP_ADAPTER adapter, ULONG bits);

// Query handlers share this exact parameter list, so one function-pointer type can hold any of
// them. Buffer and length describe the caller's output area in bytes; written and needed are
// separate results, so a refusal can name a required size without claiming that data was produced.
NDIS_STATUS MpQueryPacketFilter(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryGeneralStatistics(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryPnpPower(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
// The length of a multicast list follows the number of 6-byte addresses in it, so length and
// needed matter more here than for a single ULONG.
NDIS_STATUS MpQueryMulticastList(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryMpduMaxLength(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryOperationModeCapability(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryCurrentOperationMode(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
// 802.11 counts the ATIM window, like the beacon period, in time units of 1024 microseconds, not
// in milliseconds.
NDIS_STATUS MpQueryAtimWindow(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryOptionalCapability(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryCurrentOptionalCapability(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryStationId(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryCfPollable(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
// 802.11 codes a rate in steps of 500 kbit/s: the value 22 stands for 11 Mbit/s. Keep that unit
// when rates move between this handler and its set.
NDIS_STATUS MpQueryOperationalRateSet(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
// Time units again: a period of 100 is 102.4 ms.
NDIS_STATUS MpQueryBeaconPeriod(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryRtsThreshold(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryRetryLimit(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryFragmentationThreshold(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryMsduLifetime(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQuerySupportedPhyTypes(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryCurrentRegDomain(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryTempType(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryDiversitySupport(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQuerySupportedPowerLevels(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryCurrentTxPowerLevel(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
// Channel and frequency are separate attributes in 802.11: the DSSS PHYs describe their tuning by
// channel number, the OFDM PHY by frequency. Hence the two query and set pairs.
NDIS_STATUS MpQueryCurrentChannel(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryCcaModeSupported(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryCurrentCcaMode(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryEdThreshold(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryCurrentFrequency(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryFrequencyBandsSupported(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryRegDomainsSupportValue(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQuerySupportedTxAntenna(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQuerySupportedRxAntenna(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryDiversitySelectionRx(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQuerySupportedDataRatesValue(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpQueryMultiDomainCapabilityEnabled(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
// An 802.11 country string is three octets, two for the country code and one for the environment,
// with no terminating zero to rely on.
NDIS_STATUS MpQueryCountryString(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
// Sets have the same parameter types as queries; just the fourth name differs, read being the
// bytes taken from the buffer. The compiler therefore accepts a set handler where a query is
// expected, so a mix-up in a handler table goes unreported. Each set here has a matching query
// above, but not the reverse: the retry limit, for one, can be queried and has no set.
NDIS_STATUS MpSetPacketFilter(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpSetMulticastList(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpSetAtimWindow(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpSetOperationalRateSet(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpSetBeaconPeriod(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpSetRtsThreshold(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpSetFragmentationThreshold(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpSetCurrentRegDomain(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpSetCurrentChannel(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpSetCurrentFrequency(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpSetMultiDomainCapabilityEnabled(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
// The method form uses one buffer for both directions: the input is read from it and the answer
// overwrites it, which is why there are two lengths and both written and read. Input must be
// consumed before output is stored. Its seven parameters make it a different function type from
// the queries and sets.
NDIS_STATUS MpQueryRecvSensitivityList(PMP_ADAPTER adapter, PVOID buffer, ULONG inputLength, ULONG outputLength, PULONG written,
                       PULONG read, PULONG needed);
