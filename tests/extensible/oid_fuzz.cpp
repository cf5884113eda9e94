// Fuzz target over the set and method buffers of the MAC/PHY and extensible-station OIDs, through
// the real dispatcher with the real station below it (driver core and 802.11 layer faked). Input:
// one byte picks the OID, one the request kind and the output length of a method (in 4-byte
// steps), the rest is the information buffer, of exactly that length. Every answer must stay
// inside the buffer (BytesRead, BytesWritten), a refused request must read nothing more than its
// buffer, and a pending one is completed before the next input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <platform/machine.h>

#include "extensible/sta_context.h"
#include "fakes/fakes.h"
#include "fakes/test_layer.h"
#include "fakes/test_layer_mib.h"
#include "host.h"
#include "winvista/mp_main.h"
#include "winvista/mp_radio.h"

namespace {

const NDIS_OID kSets[] = {
    OID_GEN_CURRENT_PACKET_FILTER, OID_DOT11_MULTICAST_LIST, OID_DOT11_OPERATIONAL_RATE_SET, OID_DOT11_BEACON_PERIOD,
    OID_DOT11_RTS_THRESHOLD, OID_DOT11_FRAGMENTATION_THRESHOLD, OID_DOT11_CURRENT_CHANNEL,
    OID_DOT11_CURRENT_FREQUENCY, OID_DOT11_MULTI_DOMAIN_CAPABILITY_ENABLED, OID_DOT11_NIC_POWER_STATE,
    OID_DOT11_POWER_MGMT_REQUEST, OID_DOT11_DESIRED_SSID_LIST, OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST,
    OID_DOT11_DESIRED_BSSID_LIST, OID_DOT11_EXCLUDE_UNENCRYPTED, OID_DOT11_PRIVACY_EXEMPTION_LIST,
    OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM,
    OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, OID_DOT11_CIPHER_DEFAULT_KEY_ID, OID_DOT11_CIPHER_DEFAULT_KEY,
    OID_DOT11_CIPHER_KEY_MAPPING_KEY, OID_DOT11_UNICAST_USE_GROUP_ENABLED, OID_DOT11_DESIRED_PHY_LIST,
    OID_DOT11_CURRENT_PHY_ID, OID_DOT11_MEDIA_STREAMING_ENABLED, OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD,
    OID_DOT11_DESIRED_COUNTRY_OR_REGION_STRING, OID_DOT11_IBSS_PARAMS, OID_DOT11_SAFE_MODE_ENABLED,
    OID_DOT11_HIDDEN_NETWORK_ENABLED, OID_DOT11_AUTO_CONFIG_ENABLED, OID_DOT11_PMKID_LIST,
    OID_DOT11_PORT_STATE_NOTIFICATION, OID_DOT11_QOS_PARAMS, OID_DOT11_DESIRED_BSS_TYPE,
};
const NDIS_OID kMethods[] = {OID_DOT11_RESET_REQUEST, OID_DOT11_RECV_SENSITIVITY_LIST, OID_DOT11_ENUM_BSS_LIST};

struct World {
  std::unique_ptr<plat::Machine> machine;
  std::unique_ptr<kvhost::Host> host;
  kvhost::HostAdapter* adapter = nullptr;
  plat::ndis::Profile profile;
};

World& TheWorld() {
  static World* w = [] {
    auto* world = new World;
    fake::Reset();
    stafake::Reset();
    mibfake::Reset();
    world->machine = std::make_unique<plat::Machine>();
    world->host = std::make_unique<kvhost::Host>();
    if (world->host->LoadDriver(DriverEntry) != STATUS_SUCCESS) std::abort();
    world->adapter = &world->host->AddAdapter(world->profile);
    if (world->adapter->Initialize() != NDIS_STATUS_SUCCESS) std::abort();
    return world;
  }();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 4096) return 0;
  World& w = TheWorld();
  auto* a = static_cast<PMP_ADAPTER>(w.adapter->ndis().context());
  a->Dot11State = (data[1] & 0x80) ? MP_DOT11_STATE_OP : MP_DOT11_STATE_INIT;
  const bool method = (data[1] & 0x40) != 0;
  std::vector<UCHAR> buffer(data + 2, data + size);
  const ULONG length = static_cast<ULONG>(buffer.size());
  bool done = false;
  kvhost::OidResult result;
  auto finished = [&](const kvhost::OidResult& r) {
    result = r;
    done = true;
  };
  ULONG output = length;
  if (method) {
    const NDIS_OID oid = kMethods[data[0] % (sizeof(kMethods) / sizeof(kMethods[0]))];
    // The output part may be longer than the input: the host's buffer holds both.
    output = length + 4u * (data[1] & 0x3F);
    std::vector<UCHAR> both(output);
    if (length != 0) std::memcpy(both.data(), buffer.data(), length);
    w.adapter->StartOid(NdisRequestMethod, oid, both, finished, length);
  } else {
    const NDIS_OID oid = kSets[data[0] % (sizeof(kSets) / sizeof(kSets[0]))];
    w.adapter->StartOid(NdisRequestSetInformation, oid, buffer, finished);
  }
  if (!done) w.machine->RunUntil([&] { return done; }, 100 * plat::kMs);
  if (!done) {
    // The channel and frequency sets wait for the 802.11 layer's channel change.
    w.host->RunPassive([&] { MpCompletePendingOid(a, NDIS_STATUS_SUCCESS); }, false, "layer");
    w.machine->RunUntil([&] { return done; }, plat::kSec);
    if (!done) std::abort();
  }
  if (result.bytes_read > length) std::abort();
  if (result.bytes_written > output) std::abort();
  if (a->PendingOidRequest != nullptr) std::abort();
  // Keep the radio on so that the gated paths stay reachable.
  if (fake::S().swRadio == 0 || MpTestFlag(a, MP_FLAG_RADIO_OFF)) {
    ULONG on = 1;
    w.adapter->Set(OID_DOT11_NIC_POWER_STATE, &on, 4);
  }
  fake::S().calls.clear();
  stafake::L().calls.clear();
  stafake::L().indications.clear();
  mibfake::M().calls.clear();
  mibfake::M().default_keys.clear();
  mibfake::M().mapping_keys.clear();
  mibfake::M().power_modes.clear();
  mibfake::M().mac_addresses.clear();
  w.adapter->indications.clear();
  return 0;
}
