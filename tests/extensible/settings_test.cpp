// The station's configuration and security settings: supported pairs and allowed ciphers, the
// enabled algorithms and their defaults, safe mode, keys, PMKIDs, the exemption copy, PHY lists,
// power levels, excluded addresses, ad hoc parameters, the data-rate table and the attributes.
#include <platform/faults.h>

#include <cstring>
#include <vector>

#include "fakes/test_layer_mib.h"
#include "station_fixture.h"

namespace {

using statest::GNetwork;
using statest::StationTest;

// A counted list record (header, counts, entries) of the given entries.
template <typename Entry>
std::vector<UCHAR> ListOf(const std::vector<Entry>& entries, ULONG count = ~0u) {
  // The vector starts zeroed, so the first four bytes of the header stay zero and 8 zero bytes
  // follow the last entry. Two 6-byte addresses give 12 + 12 + 8 = 32 bytes, of which a setter
  // should report 24 as read.
  std::vector<UCHAR> b(12 + entries.size() * sizeof(Entry) + 8);
  // ~0u stands for "use the real size". Any other count is written as given, so a test can
  // announce more or fewer entries than the buffer holds, for example 4 with a single entry behind
  // it.
  const ULONG n = count == ~0u ? static_cast<ULONG>(entries.size()) : count;
  // The same number goes into both counters, the entries present at offset 4 and the total at
  // offset 8.
  std::memcpy(b.data() + 4, &n, 4);
  std::memcpy(b.data() + 8, &n, 4);
  // An empty vector may return a null data(), which memcpy must not be given even for zero bytes.
  if (!entries.empty()) std::memcpy(b.data() + 12, entries.data(), entries.size() * sizeof(Entry));
  return b;
}

// A bare array can't be a vector element, hence the wrapper. It holds bytes only, so it has size 6
// without padding and a vector of them has the packed layout that the address lists use.
struct Mac {
  UCHAR b[6];
};

// Reads back the pairs a query wrote. The count at offset 4 decides how many are copied and isn't
// compared with the buffer size, so the buffer must have been large enough for the query. After an
// overflow the count is 0 and the result is empty.
std::vector<DOT11_AUTH_CIPHER_PAIR> PairsOf(const std::vector<UCHAR>& list) {
  ULONG n;
  std::memcpy(&n, list.data() + 4, 4);
  std::vector<DOT11_AUTH_CIPHER_PAIR> v(n);
  if (n != 0) std::memcpy(v.data(), list.data() + 12, n * sizeof(DOT11_AUTH_CIPHER_PAIR));
  return v;
}

// Wraps the setters that take counted records so that a test can pass plain values and look at the
// status. The helpers act on the fixture's sta_, so their effects add up within one test and the
// order of calls matters.
class Settings : public StationTest {
 protected:
  // Sends a list of exactly one algorithm. The bytes-read result is dropped here; tests that care
  // about it call the setter directly.
  NDIS_STATUS SetAuth(ULONG algorithm) {
    auto b = ListOf<ULONG>({algorithm});
    ULONG read = 0;
    return StaSetEnabledAuthenticationAlgorithm(sta_, reinterpret_cast<PDOT11_AUTH_ALGORITHM_LIST>(b.data()), &read);
  }
  NDIS_STATUS SetUnicast(ULONG cipher) {
    auto b = ListOf<ULONG>({cipher});
    ULONG read = 0;
    return StaSetEnabledUnicastCipherAlgorithm(sta_, reinterpret_cast<PDOT11_CIPHER_ALGORITHM_LIST>(b.data()), &read);
  }
  // Takes a whole list, unlike the two helpers above, because several multicast ciphers may be
  // enabled at once and their order is kept.
  NDIS_STATUS SetMulticast(const std::vector<ULONG>& ciphers) {
    auto b = ListOf<ULONG>(ciphers);
    ULONG read = 0;
    return StaSetEnabledMulticastCipherAlgorithm(sta_, reinterpret_cast<PDOT11_CIPHER_ALGORITHM_LIST>(b.data()),
                                                 &read);
  }
  // Copies just the first MulticastCipherCount entries, so leftovers further back in the array
  // don't disturb a comparison. The comparison is sensitive to order.
  std::vector<ULONG> Multicast() {
    return {sta_->Config.MulticastCiphers, sta_->Config.MulticastCiphers + sta_->Config.MulticastCipherCount};
  }
  // A failed ASSERT leaves this helper and not the test that called it. The test would then go on
  // with the old BSS type, so read the first failure reported.
  void SetBssType(ULONG type) { ASSERT_EQ(StaSetDesiredBssType(sta_, type), NDIS_STATUS_SUCCESS); }
  // Builds a default key whose material is 1, 2, 3 and so on up to length. With remove set, the
  // request still carries the length and the material, which lets a test see that a delete ignores
  // them.
  NDIS_STATUS DefaultKey(ULONG index, ULONG cipher, ULONG length, bool remove = false) {
    // 24 bytes cover the fixed part even when length is 0. Fields not set below stay zero.
    std::vector<UCHAR> b(24 + length);
    auto* k = reinterpret_cast<PDOT11_CIPHER_DEFAULT_KEY_VALUE>(b.data());
    k->uKeyIndex = index;
    k->AlgorithmId = static_cast<DOT11_CIPHER_ALGORITHM>(cipher);
    k->bDelete = remove ? TRUE : FALSE;
    k->usKeyLength = static_cast<USHORT>(length);
    for (ULONG i = 0; i < length; i++) k->ucKey[i] = static_cast<UCHAR>(i + 1);
    return StaSetCipherDefaultKey(sta_, k);
  }
};

constexpr ULONG kOpen = DOT11_AUTH_ALGO_80211_OPEN, kShared = DOT11_AUTH_ALGO_80211_SHARED_KEY,
                kRsna = DOT11_AUTH_ALGO_RSNA, kRsnaPsk = DOT11_AUTH_ALGO_RSNA_PSK;
constexpr ULONG kNone = DOT11_CIPHER_ALGO_NONE, kWep40 = DOT11_CIPHER_ALGO_WEP40, kTkip = DOT11_CIPHER_ALGO_TKIP,
                kCcmp = DOT11_CIPHER_ALGO_CCMP, kWep104 = DOT11_CIPHER_ALGO_WEP104, kWep = DOT11_CIPHER_ALGO_WEP;

TEST_F(Settings, SupportedPairsFollowTheBssTypeAndAShortBufferGetsNoPartialList) {
  // Each count is the full number of pairs for that BSS type and direction with the fixture's
  // default radio. A change to the pair tables has to be followed here and in the attribute counts
  // of the last test.
  struct Case {
    ULONG bssType;
    bool multicast;
    ULONG count;
  } cases[] = {{1, false, 15}, {1, true, 23}, {2, false, 4}, {2, true, 4}};
  for (const Case& c : cases) {
    // Written straight into the configuration, so the defaults that StaSetDesiredBssType brings
    // along don't run and just the pair query is under test.
    sta_->Config.DesiredBssType = c.bssType;
    // Exactly large enough: 15 pairs need 12 + 8 * 15 = 132 bytes. The second query below gets 8
    // bytes less, which is one pair short.
    std::vector<UCHAR> list(12 + 8 * c.count);
    auto* l = reinterpret_cast<PDOT11_AUTH_CIPHER_PAIR_LIST>(list.data());
    auto query = c.multicast ? StaQuerySupportedMulticastAlgorithmPairs : StaQuerySupportedUnicastAlgorithmPairs;
    ASSERT_EQ(query(sta_, l, static_cast<ULONG>(list.size())), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(l->uNumOfEntries, c.count);
    EXPECT_EQ(l->uTotalNumOfEntries, c.count);
    EXPECT_EQ(query(sta_, l, static_cast<ULONG>(list.size()) - 8), NDIS_STATUS_BUFFER_OVERFLOW);
    // On overflow the entry count must be 0 while the total still tells the caller how much to
    // allocate for the next try.
    EXPECT_EQ(l->uNumOfEntries, 0u);
    EXPECT_EQ(l->uTotalNumOfEntries, c.count);
  }
  // Ad hoc offers open system only, with shared-key pairs nowhere.
  sta_->Config.DesiredBssType = 2;
  // Room for the four ad hoc pairs, 12 + 8 * 4 = 44 bytes, the size passed to the query.
  std::vector<UCHAR> list(12 + 8 * 4);
  StaQuerySupportedUnicastAlgorithmPairs(sta_, reinterpret_cast<PDOT11_AUTH_CIPHER_PAIR_LIST>(list.data()), 44);
  for (const auto& p : PairsOf(list)) EXPECT_EQ(static_cast<ULONG>(p.AuthAlgoId), kOpen);
  // A radio without TKIP and CCMP offers no RSN pairs and falls back to open system.
  stafake::L().tkip = stafake::L().ccmp = false;
  // The radio's abilities were changed just above, and the query is expected to reflect that
  // without the station being set up again.
  sta_->Config.DesiredBssType = 1;
  // Sized for 15 pairs although 7 are expected. PairsOf goes by the written count, so the unused
  // room doesn't show up in the result.
  std::vector<UCHAR> small(12 + 8 * 15);
  StaQuerySupportedMulticastAlgorithmPairs(sta_, reinterpret_cast<PDOT11_AUTH_CIPHER_PAIR_LIST>(small.data()),
                                           static_cast<ULONG>(small.size()));
  EXPECT_EQ(PairsOf(small).size(), 7u);
  StaSetDefaultAuthAlgorithm(sta_);
  // With TKIP and CCMP present the infrastructure default is RSNA, as the next test shows, so open
  // system here proves the fallback.
  EXPECT_EQ(sta_->Config.AuthAlgorithm, kOpen);
  EXPECT_EQ(SetAuth(kRsna), NDIS_STATUS_INVALID_DATA);
}

TEST_F(Settings, EnabledAlgorithmsChooseTheirCiphersByBssType) {
  // Ad hoc comes first so that the later switch to infrastructure has a different algorithm and
  // cipher to replace.
  SetBssType(2);
  EXPECT_EQ(SetAuth(kShared), NDIS_STATUS_INVALID_DATA) << "no shared key in an IBSS";
  ASSERT_EQ(SetAuth(kRsnaPsk), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(sta_->Config.UnicastCipher, kCcmp);
  EXPECT_EQ(Multicast(), (std::vector<ULONG>{kCcmp}));
  // A list with one cipher makes that cipher active at once. With two or more the active one stays
  // kNone until it is known.
  EXPECT_EQ(sta_->Config.ActiveMulticastCipher, kCcmp);

  // The algorithm chosen before, RSNA with a pre-shared key, doesn't survive the change of BSS
  // type. Callers must set the type first and the algorithm after it.
  SetBssType(1);
  EXPECT_EQ(sta_->Config.AuthAlgorithm, kRsna) << "the BSS type brings its default";
  EXPECT_EQ(Multicast(), (std::vector<ULONG>{kCcmp, kTkip, kWep104, kWep40}));
  ASSERT_EQ(SetAuth(kOpen), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(sta_->Config.UnicastCipher, kWep);
  // The order is part of the expectation, and kNone is on the list for open system but not for
  // RSNA.
  EXPECT_EQ(Multicast(), (std::vector<ULONG>{kWep, kWep104, kWep40, kNone}));
  EXPECT_EQ(mibfake::M().auth_algorithm, kOpen);
  // The same algorithm again only repeats the 802.11 layer's setting.
  stafake::L().calls.clear();
  // Both recorders are emptied so that what follows is due to the repeated call alone.
  mibfake::M().calls.clear();
  ASSERT_EQ(SetAuth(kOpen), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(stafake::L().calls.empty());
  EXPECT_EQ(mibfake::M().calls, (std::vector<std::string>{"Hw11SetAuthAlgorithm:1"}));
  for (ULONG bad : {5u, 8u, 0u}) EXPECT_EQ(SetAuth(bad), NDIS_STATUS_INVALID_DATA) << bad;
  // Two valid entries, so the status can only come from the count. The bytes read are then 12, the
  // header alone, where an accepted single entry would give 16.
  auto two = ListOf<ULONG>({kOpen, kOpen});
  ULONG read = 0;
  EXPECT_EQ(StaSetEnabledAuthenticationAlgorithm(sta_, reinterpret_cast<PDOT11_AUTH_ALGORITHM_LIST>(two.data()), &read),
            NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(read, 12u);
}

TEST_F(Settings, CipherListsAreCheckedAgainstTheAlgorithm) {
  ASSERT_EQ(SetAuth(kRsna), NDIS_STATUS_SUCCESS);
  // TKIP is put before CCMP on purpose: this differs from the default order, so the check after
  // the refusal shows that this very list was kept.
  ASSERT_EQ(SetMulticast({kTkip, kCcmp}), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(sta_->Config.ActiveMulticastCipher, kNone) << "two ciphers: none is active yet";
  EXPECT_EQ(SetMulticast({kWep}), NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(Multicast(), (std::vector<ULONG>{kTkip, kCcmp})) << "a refusal changes nothing";
  // Seven ciphers that are each valid for RSNA, so it is the length of the list that is refused,
  // with a different status from that of a wrong cipher.
  EXPECT_EQ(SetMulticast({kCcmp, kCcmp, kCcmp, kCcmp, kCcmp, kCcmp, kCcmp}), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(SetUnicast(kWep40), NDIS_STATUS_INVALID_DATA);
  ASSERT_EQ(SetUnicast(kTkip), NDIS_STATUS_SUCCESS);
  // The 0x2 at the end is the value of kTkip: outside safe mode the chosen cipher is handed down
  // as it is.
  EXPECT_EQ(stafake::L().calls.back(), "Hw11SetCipherAlgorithm:1:0x2");
}

TEST_F(Settings, SafeModeOpensTheSystemRefusesKeysAndHandsNoCipherDown) {
  ASSERT_EQ(StaSetSafeModeEnabled(sta_, TRUE), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(StaQuerySafeModeEnabled(sta_));
  EXPECT_NE(sta_->Ic.ic_flags_ext & 0x1000u, 0u);
  // The call succeeds, yet the algorithm in force is open system. In safe mode a caller can't tell
  // from the status that its choice was replaced.
  ASSERT_EQ(SetAuth(kRsna), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(sta_->Config.AuthAlgorithm, kOpen);
  EXPECT_EQ(DefaultKey(0, kWep40, 5), STATUS_INVALID_DEVICE_STATE);
  // A well-formed record, so the refusal is due to the mode: address in bytes 0 to 5, cipher at 8,
  // direction 3 at 12, key length 5 at 18, then five key bytes from 20 on.
  const UCHAR record[20 + 5] = {1, 2, 3, 4, 5, 6, 0, 0, kWep40, 0, 0, 0, 3, 0, 0, 0, 0, 0, 5, 0};
  EXPECT_EQ(StaSetCipherKeyMappingKey(sta_, record, sizeof(record)), STATUS_INVALID_DEVICE_STATE);
  ASSERT_EQ(SetUnicast(kCcmp), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(sta_->Config.UnicastCipher, kCcmp);
  // The configuration remembers CCMP while the layer below is given 0x0, no cipher. The two differ
  // on purpose in this mode.
  EXPECT_EQ(stafake::L().calls.back(), "Hw11SetCipherAlgorithm:1:0x0");
  StaSetSafeModeEnabled(sta_, FALSE);
  EXPECT_EQ(sta_->Ic.ic_flags_ext & 0x1000u, 0u);
}

// Valid indexes are 0 to 3, and the length must suit the cipher: 5 bytes for WEP-40 and 13 for
// WEP-104. The rows vary one thing at a time, so a refusal points to its cause.
TEST_F(Settings, DefaultKeysAreCheckedByAlgorithmAndLength) {
  struct Case {
    ULONG index, cipher, length;
    NDIS_STATUS status;
  } cases[] = {
      {0, kWep40, 5, NDIS_STATUS_SUCCESS},      {1, kWep40, 13, NDIS_STATUS_INVALID_DATA},
      {1, kWep104, 13, NDIS_STATUS_SUCCESS},    {2, kWep104, 5, NDIS_STATUS_INVALID_DATA},
      {2, kWep, 13, NDIS_STATUS_SUCCESS},       {3, kNone, 0, NDIS_STATUS_INVALID_DATA},
      {4, kWep40, 5, NDIS_STATUS_INVALID_DATA}, {3, 0x1234, 5, NDIS_STATUS_INVALID_DATA},
  };
  for (const Case& c : cases) EXPECT_EQ(DefaultKey(c.index, c.cipher, c.length), c.status) << c.index << " " << c.cipher;
  // Three rows succeed, and just those reach the 802.11 layer. Entry 2 is the plain WEP key, the
  // third success, with its 13 bytes intact.
  ASSERT_EQ(mibfake::M().default_keys.size(), 3u);
  EXPECT_EQ(mibfake::M().default_keys[2].material.size(), 13u);
  // The request carries length 13, but the record that arrives below has length 0.
  ASSERT_EQ(DefaultKey(1, kWep104, 13, true), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mibfake::M().default_keys.back().length, 0u) << "a delete hands down no key";
  EXPECT_EQ(StaSetCipherDefaultKeyId(sta_, 4), NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(StaSetCipherDefaultKeyId(sta_, 3), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(StaQueryCipherDefaultKeyId(sta_), 3u);
}

TEST_F(Settings, KeyMappingWalkInstallsWholeRecordsAndRefusesTheRest) {
  // One WEP-104 record (20 + 13 bytes) and 2 bytes more: the key is installed, then the tail fails.
  std::vector<UCHAR> bytes(33 + 2, 0);
  // The record is filled by offset: address at 0, cipher at 8, direction at 12, key length at 18
  // and the key from 20 on. The key bytes stay zero because just the length is checked later.
  const UCHAR peer[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::memcpy(bytes.data(), peer, 6);
  const ULONG cipher = kWep104, direction = DOT11_DIR_BOTH;
  std::memcpy(bytes.data() + 8, &cipher, 4);
  std::memcpy(bytes.data() + 12, &direction, 4);
  const USHORT length = 13;
  std::memcpy(bytes.data() + 18, &length, 2);
  // The walk takes 33 bytes, then finds 35 - 33 = 2, too few for another 20-byte head. The call
  // fails although the first key is in place, so a failure doesn't mean that nothing was
  // installed.
  EXPECT_EQ(StaSetCipherKeyMappingKey(sta_, bytes.data(), static_cast<ULONG>(bytes.size())), NDIS_STATUS_INVALID_DATA);
  ASSERT_EQ(mibfake::M().mapping_keys.size(), 1u);
  EXPECT_EQ(mibfake::M().mapping_keys[0].mac, std::vector<UCHAR>(peer, peer + 6));
  EXPECT_EQ(mibfake::M().mapping_keys[0].length, 13u);
  EXPECT_EQ(StaSetCipherKeyMappingKey(sta_, bytes.data(), 33), NDIS_STATUS_SUCCESS);
  // A record longer than what is left installs nothing; a refused install does not fail the walk.
  mibfake::M().mapping_keys.clear();
  // The head announces 13 key bytes, but 32 - 20 leaves 12. The length is compared with what
  // remains before anything is handed down.
  EXPECT_EQ(StaSetCipherKeyMappingKey(sta_, bytes.data(), 32), NDIS_STATUS_INVALID_DATA);
  EXPECT_TRUE(mibfake::M().mapping_keys.empty());
  mibfake::M().fail["Hw11SetKeyMappingKey"] = NDIS_STATUS_INVALID_DATA;
  EXPECT_EQ(StaSetCipherKeyMappingKey(sta_, bytes.data(), 33), NDIS_STATUS_SUCCESS);
  // The second of the two statuses that the walk passes over. Both count as a refusal of this one
  // key, unlike the resource failure below.
  mibfake::M().fail["Hw11SetKeyMappingKey"] = STATUS_NOT_SUPPORTED;
  EXPECT_EQ(StaSetCipherKeyMappingKey(sta_, bytes.data(), 33), NDIS_STATUS_SUCCESS);
  // A key the layer could not put in place is no success: the OS must not take the link as protected.
  mibfake::M().fail["Hw11SetKeyMappingKey"] = STATUS_INSUFFICIENT_RESOURCES;
  EXPECT_EQ(StaSetCipherKeyMappingKey(sta_, bytes.data(), 33), STATUS_INSUFFICIENT_RESOURCES);
  mibfake::M().fail.erase("Hw11SetKeyMappingKey");
  EXPECT_EQ(StaSetCipherKeyMappingKey(sta_, bytes.data(), 0), NDIS_STATUS_INVALID_DATA);
}

TEST_F(Settings, PmkidsOutsideTheDesiredBssidsArePruned) {
  // The argument goes into the last byte of the BSSID and the first byte of the PMKID, so an entry
  // can be recognised by its PMKID after others have been removed.
  auto entry = [](UCHAR last) {
    DOT11_PMKID_ENTRY e{};
    std::memset(e.BSSID, 0x0A, 6);
    e.BSSID[5] = last;
    e.PMKID[0] = last;
    return e;
  };
  ULONG read = 0;
  auto three = ListOf<DOT11_PMKID_ENTRY>({entry(1), entry(2), entry(3)});
  // Accept-any keeps all three.
  ASSERT_EQ(StaSetPmkidList(sta_, reinterpret_cast<PDOT11_PMKID_LIST>(three.data()), &read), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(sta_->Config.PmkidCount, 3u);
  // An entry takes 28 bytes, so three give 12 + 84 = 96.
  EXPECT_EQ(read, 12u + 3 * 28);
  // Entries 1 and 3 are desired and 2 is left out, so the pruning has to close a gap in the middle
  // and not just cut off the end.
  std::vector<Mac> desired(2);
  std::memcpy(desired[0].b, entry(1).BSSID, 6);
  std::memcpy(desired[1].b, entry(3).BSSID, 6);
  auto bssids = ListOf<Mac>(desired);
  ASSERT_EQ(StaSetDesiredBssidList(sta_, reinterpret_cast<PDOT11_BSSID_LIST>(bssids.data()), &read),
            NDIS_STATUS_SUCCESS);
  // The same three entries are set again, now that the desired list is in place. Entry 3 moves
  // from index 2 to index 1.
  ASSERT_EQ(StaSetPmkidList(sta_, reinterpret_cast<PDOT11_PMKID_LIST>(three.data()), &read), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(sta_->Config.PmkidCount, 2u);
  EXPECT_EQ(sta_->Config.Pmkids[0].PMKID[0], 1);
  EXPECT_EQ(sta_->Config.Pmkids[1].PMKID[0], 3);
  // Three entries were accepted above and four are refused. The buffer holds one real entry either
  // way, so the announced count has to be judged before the entries are read.
  for (ULONG count : {0u, 4u}) {
    auto bad = ListOf<DOT11_PMKID_ENTRY>({entry(1)}, count);
    EXPECT_EQ(StaSetPmkidList(sta_, reinterpret_cast<PDOT11_PMKID_LIST>(bad.data()), &read),
              NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(read, 12u);
  }
}

TEST_F(Settings, ExemptionCopyIsReusedWhenItFitsAndKeptForTheReaderWhenReplaced) {
  // Sets count identical exemptions and checks the bytes read on success, 12 + 6 * 5 = 42 for
  // five. On a refusal only the status is returned.
  auto set = [&](ULONG count) {
    std::vector<DOT11_PRIVACY_EXEMPTION> e(count, DOT11_PRIVACY_EXEMPTION{0x8E88, 1, 1});
    auto b = ListOf<DOT11_PRIVACY_EXEMPTION>(e);
    ULONG read = 0;
    const NDIS_STATUS st =
        StaSetPrivacyExemptionList(sta_, reinterpret_cast<PDOT11_PRIVACY_EXEMPTION_LIST>(b.data()), &read);
    if (st == NDIS_STATUS_SUCCESS) {
      EXPECT_EQ(read, 12 + 6 * count);
    }
    return st;
  };
  ASSERT_EQ(set(5), NDIS_STATUS_SUCCESS);
  // Kept to tell reuse from replacement: the same address means the block was filled again in
  // place.
  PDOT11_PRIVACY_EXEMPTION_LIST first = sta_->Config.PrivacyExemptionList;
  ASSERT_EQ(set(3), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(sta_->Config.PrivacyExemptionList, first) << "3 fit in the block of 5";
  EXPECT_EQ(first->uNumOfEntries, 3u);
  EXPECT_EQ(first->uTotalNumOfEntries, 5u) << "the capacity stays";
  // One more than the capacity of 5 forces a new block. The old one is read below, so it must not
  // be freed at the moment of the swap.
  ASSERT_EQ(set(6), NDIS_STATUS_SUCCESS);
  EXPECT_NE(sta_->Config.PrivacyExemptionList, first);
  EXPECT_EQ(first->uNumOfEntries, 3u) << "the old block stays readable for the receive filter";
  EXPECT_EQ(set(33), NDIS_STATUS_INVALID_LENGTH) << "beyond the announced 32";
  EXPECT_EQ(set(32), NDIS_STATUS_SUCCESS);
  {
    // While the rule is in scope, pool allocations fail. The list is freed first because one entry
    // would otherwise fit into the block of 32 and no allocation would be tried.
    plat::faults::ScopedRule rule(plat::faults::Rule::EveryHit("pool.alloc"));
    StaFreePrivacyExemptionList(sta_);
    EXPECT_EQ(set(1), STATUS_INSUFFICIENT_RESOURCES);
  }
  std::vector<UCHAR> q(12);
  ULONG w = 0, n = 0;
  EXPECT_EQ(StaQueryPrivacyExemptionList(sta_, reinterpret_cast<PDOT11_PRIVACY_EXEMPTION_LIST>(q.data()), 12, &w, &n),
            NDIS_STATUS_SUCCESS);
  // After the free and the failed set there is no list. The query still succeeds with an empty
  // record, just the 12-byte header.
  EXPECT_EQ(w, 12u);
  EXPECT_EQ(n, 12u);
}

TEST_F(Settings, DesiredPhyListsCollapseAnyAndRefuseUnknownIds) {
  ULONG read = 0;
  // The count can be given separately, and the bytes read are shared by the calls and not checked
  // in this test.
  auto set = [&](const std::vector<ULONG>& ids, ULONG count = ~0u) {
    auto b = ListOf<ULONG>(ids, count);
    return StaSetDesiredPhyList(sta_, reinterpret_cast<PDOT11_PHY_ID_LIST>(b.data()), &read);
  };
  // ANY next to a concrete id makes the whole list mean ANY, so one entry is stored whatever its
  // position.
  ASSERT_EQ(set({0, DOT11_PHY_ID_ANY}), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(sta_->Config.DesiredPhyCount, 1u);
  EXPECT_EQ(sta_->Config.DesiredPhyIds[0], DOT11_PHY_ID_ANY);
  ASSERT_EQ(set({1, 0}), NDIS_STATUS_SUCCESS);
  // The ids keep the caller's order, 1 before 0, and aren't sorted.
  EXPECT_EQ(sta_->Config.DesiredPhyIds[0], 1u);
  EXPECT_EQ(sta_->Config.DesiredPhyIds[1], 0u);
  EXPECT_EQ(set({0, 2}), NDIS_STATUS_INVALID_DATA) << "two PHYs supported";
  // The list {0, 2} fails at its second id. The two ids from the call before are still there, so
  // the check is finished before anything is stored.
  EXPECT_EQ(sta_->Config.DesiredPhyCount, 2u);
  EXPECT_EQ(set({}, 0), NDIS_STATUS_INVALID_LENGTH);
  // Twelve times id 0, which is a valid id, so the refusal concerns the number of entries.
  EXPECT_EQ(set(std::vector<ULONG>(12, 0)), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(StaSetCurrentPhyId(sta_, 2), NDIS_STATUS_INVALID_DATA) << "beyond the supported list";
  EXPECT_EQ(StaSetCurrentPhyId(sta_, 1), NDIS_STATUS_SUCCESS);
}

TEST_F(Settings, PowerLevelsAreHeldDuringAnAttemptAndClearedForAdhoc) {
  // The states are set by hand instead of going through a real connection. Connection state and
  // sub-state belong together and are changed as a pair.
  sta_->ConnectionState = STA_CONN_CONNECTING;
  sta_->SubState = STA_SUB_AUTHENTICATING;
  ASSERT_EQ(StaSetPowerMgmtRequest(sta_, DOT11_POWER_SAVING_FAST_PSP), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(StaQueryPowerMgmtRequest(sta_), 8u);
  EXPECT_TRUE(mibfake::M().power_modes.empty()) << "only stored while authenticating";
  sta_->ConnectionState = STA_CONN_CONNECTED;
  sta_->SubState = STA_SUB_ASSOCIATED;
  sta_->Config.AssociationId = 7;
  ASSERT_EQ(StaSetPowerMgmtRequest(sta_, DOT11_POWER_SAVING_MAX_PSP), NDIS_STATUS_SUCCESS);
  // One mode has reached the layer, the one for the second request. The level stored during
  // authentication was replaced without being sent.
  ASSERT_EQ(mibfake::M().power_modes.size(), 1u);
  const DOT11_POWER_MGMT_MODE m = mibfake::M().power_modes[0];
  EXPECT_EQ(m.dot11PowerMode, dot11_power_mode_powersave);
  EXPECT_EQ(m.uPowerSaveLevel, 1u);
  EXPECT_EQ(m.usListenInterval, sta_->Config.ListenInterval);
  // The association id set above travels with the mode, so it has to be in the configuration
  // before the power request is made.
  EXPECT_EQ(m.usAID, 7);
  EXPECT_EQ(StaSetPowerMgmtRequest(sta_, 9), NDIS_STATUS_INVALID_DATA);
  // The refused value 9 leaves the stored level at 16, that of DOT11_POWER_SAVING_MAX_PSP.
  EXPECT_EQ(StaQueryPowerMgmtRequest(sta_), 16u);
  // Back to idle before the BSS type is changed, as no connection should be in the way of that
  // step.
  sta_->ConnectionState = STA_CONN_IDLE;
  sta_->SubState = STA_SUB_IDLE;
  SetBssType(2);
  EXPECT_EQ(StaQueryPowerMgmtRequest(sta_), 0u) << "an IBSS clears the stored level";
  // Clearing the stored level isn't enough: the hardware was put into power save above and has to
  // be told to stay awake.
  EXPECT_EQ(mibfake::M().power_modes.back().dot11PowerMode, dot11_power_mode_active);
  EXPECT_EQ(mibfake::M().calls.front(), "Hw11SetPowerMgmtMode:2");
  EXPECT_TRUE(mibfake::Called("Hw11SetBssType:2"));
}

TEST_F(Settings, AnExcludedApInUseIsLeftOnceAssociatedOrMidAttempt) {
  PSTA_BSS_ENTRY ap = Add(GNetwork("home", 1).Build());
  ASSERT_NE(ap, nullptr);
  InterlockedIncrement(&ap->RefCount);
  // The increment above stands for the reference that goes with CurrentAp. Whoever clears the
  // pointer has to release it, which takes the count from 2 back to 1.
  sta_->CurrentAp = ap;
  sta_->ConnectionState = STA_CONN_CONNECTED;
  sta_->SubState = STA_SUB_ASSOCIATED;
  ap->AssocState = STA_ASSOC_STATE_ASSOCIATED;
  std::vector<Mac> two(2);
  // One address is that of the AP in use and the other a stranger, so the list has to be searched
  // and not just compared as a whole.
  std::memcpy(two[0].b, ap->Bssid, 6);
  std::memset(two[1].b, 0x42, 6);
  auto b = ListOf<Mac>(two);
  ULONG read = 0;
  Passive([&] {
    ASSERT_EQ(StaSetExcludedMacAddressList(sta_, reinterpret_cast<PDOT11_MAC_ADDRESS_LIST>(b.data()), &read),
              NDIS_STATUS_SUCCESS);
  });
  EXPECT_EQ(read, 24u);
  EXPECT_EQ(sta_->Config.ExcludedMacCount, 2u);
  EXPECT_FALSE(sta_->Config.ExcludeAll);
  EXPECT_EQ(sta_->CurrentAp, nullptr);
  EXPECT_EQ(sta_->SubState, STA_SUB_IDLE);
  // An associated AP is left with one indication to the OS and one deauthentication frame. The
  // same list set again must not add a second indication.
  EXPECT_EQ(stafake::Of(NDIS_STATUS_DOT11_DISASSOCIATION).size(), 1u);
  EXPECT_EQ(stafake::SentOf("deauth").size(), 1u);
  EXPECT_EQ(ap->RefCount, 1) << "the station's reference went";
  // Again: nothing is left to drop.
  Passive([&] { StaSetExcludedMacAddressList(sta_, reinterpret_cast<PDOT11_MAC_ADDRESS_LIST>(b.data()), &read); });
  EXPECT_EQ(stafake::Of(NDIS_STATUS_DOT11_DISASSOCIATION).size(), 1u);

  // Mid-attempt the AP is dropped at once as well; frames only as far as the attempt went.
  InterlockedIncrement(&ap->RefCount);
  sta_->CurrentAp = ap;
  sta_->ConnectionState = STA_CONN_CONNECTING;
  sta_->SubState = STA_SUB_AUTHENTICATING;
  // The deauthentication frame from the first part is dropped from the record, so an empty list
  // later means that this attempt sent nothing.
  stafake::L().sent.clear();
  Passive([&] { StaSetExcludedMacAddressList(sta_, reinterpret_cast<PDOT11_MAC_ADDRESS_LIST>(b.data()), &read); });
  EXPECT_EQ(sta_->CurrentAp, nullptr);
  EXPECT_EQ(sta_->ConnectionState, STA_CONN_IDLE);
  EXPECT_EQ(sta_->SubState, STA_SUB_IDLE);
  EXPECT_TRUE(stafake::L().sent.empty()) << "not yet authenticated: nothing to send";
  EXPECT_EQ(ap->RefCount, 1);

  std::vector<Mac> all(1);
  // A broadcast address as the single entry means "exclude all".
  std::memset(all[0].b, 0xFF, 6);
  auto one = ListOf<Mac>(all);
  StaSetExcludedMacAddressList(sta_, reinterpret_cast<PDOT11_MAC_ADDRESS_LIST>(one.data()), &read);
  EXPECT_TRUE(sta_->Config.ExcludeAll);
  // With a second entry, here all zero, the broadcast address loses its special meaning and the
  // list is an ordinary one of two.
  all.push_back({});
  auto plus = ListOf<Mac>(all);
  StaSetExcludedMacAddressList(sta_, reinterpret_cast<PDOT11_MAC_ADDRESS_LIST>(plus.data()), &read);
  EXPECT_FALSE(sta_->Config.ExcludeAll);
  auto five = ListOf<Mac>(std::vector<Mac>(5));
  EXPECT_EQ(StaSetExcludedMacAddressList(sta_, reinterpret_cast<PDOT11_MAC_ADDRESS_LIST>(five.data()), &read),
            NDIS_STATUS_INVALID_LENGTH);
  // The list of five was refused, so the two entries of the list before it remain.
  EXPECT_EQ(sta_->Config.ExcludedMacCount, 2u);
  auto none = ListOf<Mac>({});
  ASSERT_EQ(StaSetDesiredBssidList(sta_, reinterpret_cast<PDOT11_BSSID_LIST>(none.data()), &read),
            NDIS_STATUS_SUCCESS);
  // An empty list of desired BSSIDs is valid and means that none is wanted. It must not be
  // mistaken for accept-any.
  EXPECT_FALSE(sta_->Config.AcceptAnyBssid);
  EXPECT_EQ(sta_->Config.DesiredBssidCount, 0u);
}

TEST_F(Settings, SsidsAndIbssParametersAreBoundedByTheirBuffers) {
  DOT11_SSID s{};
  // One more than the 32 bytes of the SSID field. The length comes from the caller and has to be
  // checked before it is used for a copy.
  s.uSSIDLength = 33;
  auto b = ListOf<DOT11_SSID>({s});
  ULONG read = 0;
  EXPECT_EQ(StaSetDesiredSsidList(sta_, reinterpret_cast<PDOT11_SSID_LIST>(b.data()), &read), NDIS_STATUS_INVALID_DATA);
  // The longest SSID there is fills the whole field.
  s.uSSIDLength = 32;
  std::memset(s.ucSSID, 'x', 32);
  b = ListOf<DOT11_SSID>({s});
  ASSERT_EQ(StaSetDesiredSsidList(sta_, reinterpret_cast<PDOT11_SSID_LIST>(b.data()), &read), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(sta_->Config.DesiredSsid.uSSIDLength, 32u);
  s.uSSIDLength = 4;
  std::memcpy(s.ucSSID, "home", 4);
  b = ListOf<DOT11_SSID>({s, s});
  EXPECT_EQ(StaSetDesiredSsidList(sta_, reinterpret_cast<PDOT11_SSID_LIST>(b.data()), &read),
            NDIS_STATUS_INVALID_LENGTH);
  b = ListOf<DOT11_SSID>({s});
  ASSERT_EQ(StaSetDesiredSsidList(sta_, reinterpret_cast<PDOT11_SSID_LIST>(b.data()), &read), NDIS_STATUS_SUCCESS);
  // The header and one entry: 12 + 4 for the length + 32 for the field = 48. The entry has a fixed
  // size, whatever the SSID's own length.
  EXPECT_EQ(read, 48u);
  EXPECT_EQ(sta_->Config.DesiredSsid.uSSIDLength, 4u);

  // A 16-byte head followed by 5 bytes of information elements, 21 in all.
  std::vector<UCHAR> ibss(16 + 5, 0);
  auto* p = reinterpret_cast<PDOT11_IBSS_PARAMS>(ibss.data());
  p->bJoinOnly = TRUE;
  p->uIEsOffset = 8;  // inside the record's own head
  p->uIEsLength = 5;
  EXPECT_EQ(StaSetIbssParams(sta_, p, static_cast<ULONG>(ibss.size()), &read), NDIS_STATUS_INVALID_DATA);
  p->uIEsOffset = 16;
  // 16 + 0xFFFFFFF0 is 0 in 32 bits, so a check of offset plus length against 21 would pass if it
  // were added in that width.
  p->uIEsLength = 0xFFFFFFF0u;  // wraps in 32 bits
  EXPECT_EQ(StaSetIbssParams(sta_, p, static_cast<ULONG>(ibss.size()), &read), NDIS_STATUS_INVALID_DATA);
  // Both refused records asked for join-only. The flag must still be clear, as the offsets are
  // checked before anything is taken over.
  EXPECT_FALSE(sta_->Config.IbssJoinOnly);
  p->uIEsLength = 5;
  const UCHAR ie[5] = {221, 3, 1, 2, 3};
  std::memcpy(ibss.data() + 16, ie, 5);
  ASSERT_EQ(StaSetIbssParams(sta_, p, static_cast<ULONG>(ibss.size()), &read), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(read, 21u);
  EXPECT_TRUE(sta_->Config.IbssJoinOnly);
  std::vector<UCHAR> out(21);
  ULONG w = 0, n = 0;
  // One byte short: the query fails but reports the 21 bytes it needs.
  EXPECT_EQ(StaQueryIbssParams(sta_, reinterpret_cast<PDOT11_IBSS_PARAMS>(out.data()), 20, &w, &n),
            NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(n, 21u);
  ASSERT_EQ(StaQueryIbssParams(sta_, reinterpret_cast<PDOT11_IBSS_PARAMS>(out.data()), 21, &w, &n),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(w, 21u);
  EXPECT_EQ(std::vector<UCHAR>(out.begin() + 16, out.end()), std::vector<UCHAR>(ie, ie + 5));
}

TEST_F(Settings, ScalarsTablesAndAttributes) {
  EXPECT_EQ(StaSetAutoConfigEnabled(sta_, 4), NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(StaSetAutoConfigEnabled(sta_, 3), NDIS_STATUS_SUCCESS);
  std::vector<UCHAR> table(512);
  auto* t = reinterpret_cast<PDOT11_DATA_RATE_MAPPING_TABLE>(table.data());
  // The table needs 8 bytes of head and 17 entries of 4 bytes, 8 + 68 = 76, so 75 is the largest
  // size that must fail.
  EXPECT_EQ(StaQueryDataRateMappingTable(sta_, t, 75), NDIS_STATUS_BUFFER_OVERFLOW);
  ASSERT_EQ(StaQueryDataRateMappingTable(sta_, t, 76), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(t->uDataRateMappingLength, 17u);
  EXPECT_EQ(t->DataRateMappingEntries[0].usDataRateValue, 2);
  EXPECT_EQ(t->DataRateMappingEntries[16].ucDataRateIndex, 108);

  // Different numbers for the two counters, so a mix-up of unicast and multicast would show.
  sta_->UcastExcludedCount = 4;
  sta_->McastExcludedCount = 9;
  std::vector<UCHAR> stats(400);
  ULONG w = 0, n = 0;
  ASSERT_EQ(StaQueryStatistics(sta_, reinterpret_cast<PDOT11_STATISTICS>(stats.data()), 400, &w, &n),
            NDIS_STATUS_SUCCESS);
  auto* s = reinterpret_cast<PDOT11_STATISTICS>(stats.data());
  EXPECT_EQ(s->MacUcastCounters.ullWEPExcludedCount, 4u);
  EXPECT_EQ(s->MacMcastCounters.ullWEPExcludedCount, 9u);

  NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES attr{};
  ASSERT_EQ(StaBuildExtStaAttributes(sta_, &attr), NDIS_STATUS_SUCCESS);
  const DOT11_EXTSTA_ATTRIBUTES* e = attr.ExtSTAAttributes;
  EXPECT_EQ(e->Header.Size, 128);
  // The four counts are the same as in the first test. Building the attributes runs the pair
  // queries for both BSS types, which is why the configured type has to be put back afterwards.
  EXPECT_EQ(e->uInfraNumSupportedUcastAlgoPairs, 15u);
  EXPECT_EQ(e->uInfraNumSupportedMcastAlgoPairs, 23u);
  EXPECT_EQ(e->uAdhocNumSupportedUcastAlgoPairs, 4u);
  EXPECT_EQ(e->uAdhocNumSupportedMcastAlgoPairs, 4u);
  EXPECT_EQ(e->pInfraSupportedUcastAlgoPairs[0].AuthAlgoId, DOT11_AUTH_ALGO_80211_OPEN);
  EXPECT_EQ(e->uWEPKeyValueMaxLength, 13u);
  EXPECT_EQ(e->uKeyMappingTableSize, 60u);
  EXPECT_TRUE(e->bSafeModeImplemented);
  EXPECT_EQ(e->ucSupportedQoSProtocolFlags, 1);
  EXPECT_EQ(sta_->Config.DesiredBssType, 1u) << "the BSS type is restored";
  StaFreeExtStaAttributes(sta_, &attr);
  EXPECT_EQ(attr.ExtSTAAttributes, nullptr);
  {
    // The third allocation fails when two have already succeeded. The build returns the error and
    // leaves the cleanup to the caller, so the free routine must cope with attributes that are
    // only partly filled.
    plat::faults::ScopedRule rule(plat::faults::Rule::NthHit("pool.alloc", 3));
    EXPECT_EQ(StaBuildExtStaAttributes(sta_, &attr), STATUS_INSUFFICIENT_RESOURCES);
  }
  StaFreeExtStaAttributes(sta_, &attr);  // what was built goes
}

}  // namespace
