// The NDIS side of the simulated operating system, as the host (sim/host) and the framework half
// see it: registered miniport drivers, adapters with their registry profile, device objects,
// configuration space and port writes, the attributes an adapter declared, and the calls NDIS
// makes into the miniport with the bookkeeping that the verifier checks.
#pragma once

#include <platform/machine.h>
#include <platform/ndis.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/flat.h"

namespace plat::ndis {

// Verifier rules of the NDIS half (first word of the finding).
namespace rule {
inline constexpr const char* kNblCompletedTwice = "NBL_COMPLETED_TWICE";
inline constexpr const char* kNblNotSent = "NBL_COMPLETED_NOT_SENT";
inline constexpr const char* kNblNotCompleted = "NBL_NOT_COMPLETED_AT_HALT";
inline constexpr const char* kNblReturnedTwice = "NBL_RETURNED_TWICE";
inline constexpr const char* kNblNotIndicated = "NBL_RETURNED_NOT_INDICATED";
inline constexpr const char* kNblIndicatedTwice = "NBL_INDICATED_TWICE";
inline constexpr const char* kNblFreedInUse = "NBL_FREED_IN_USE";
inline constexpr const char* kOidCompletedTwice = "OID_COMPLETED_TWICE";
inline constexpr const char* kOidSyncAfterPending = "OID_COMPLETED_AND_RETURNED";
inline constexpr const char* kIndicationHeader = "INDICATION_BAD_HEADER";
inline constexpr const char* kFlagIrql = "IRQL_FLAG_MISMATCH";
inline constexpr const char* kBadCall = "NDIS_BAD_CALL";
inline constexpr const char* kPoolInUse = "NDIS_POOL_IN_USE";
inline constexpr const char* kConfigOpen = "CONFIG_NOT_CLOSED";
inline constexpr const char* kResetComplete = "RESET_COMPLETE_UNEXPECTED";
// The operating system's own bounds on the miniport (the host waits this long, then the run ends).
inline constexpr const char* kHandlerHung = "HANDLER_DID_NOT_RETURN";  // a call into the miniport
inline constexpr const char* kRequestHung = "REQUEST_NOT_COMPLETED";   // a pended OID request or reset
}  // namespace rule

// One registry value of an adapter's profile.
struct RegValue {
  enum class Type { Dword, String, Binary };
  Type type = Type::Dword;
  ULONG dword = 0;
  std::string text;  // String (ASCII/UTF-8 held as bytes; converted to UTF-16 for NDIS)
  std::vector<UCHAR> bytes;
};

// The adapter's registry key. The host keeps it across loads; NdisWriteConfiguration writes into it.
class Profile {
 public:
  void SetDword(std::string_view name, ULONG value);
  void SetString(std::string_view name, std::string_view text);
  void SetBinary(std::string_view name, std::vector<UCHAR> bytes);
  void Erase(std::string_view name);
  const RegValue* Find(std::string_view name) const;
  std::optional<ULONG> Dword(std::string_view name) const;
  std::optional<std::string> String(std::string_view name) const;
  std::size_t size() const { return values_.size(); }

 private:
  static std::string Key(std::string_view name);  // case-insensitive
  std::map<std::string, std::pair<std::string, RegValue>> values_;
};

struct ErrorLogEntry {
  VTime time = 0;
  NDIS_ERROR_CODE code = 0;
  std::vector<ULONG> values;
};

struct PortWrite {
  VTime time = 0;
  ULONG_PTR port = 0;
  UCHAR value = 0;
};

class Adapter;

// The operating system above NDIS: what NDIS hands up from an adapter.
class Upper {
 public:
  virtual ~Upper() = default;
  virtual void OnStatus(Adapter&, const NDIS_STATUS_INDICATION&) {}
  // One completed list (its Status set); called once per list of a completion chain.
  virtual void OnSendComplete(Adapter&, PNET_BUFFER_LIST) {}
  // One NdisMSendNetBufferListsComplete call, before its lists; `lists`: the chain's length.
  virtual void OnSendCompleteCall(Adapter&, ULONG lists) { (void)lists; }
  // An indication. Unless `flags` has NDIS_RECEIVE_FLAGS_RESOURCES the upper layer owns the lists
  // until it gives them back with Adapter::Return; with it they are the miniport's again on return.
  virtual void OnReceive(Adapter&, PNET_BUFFER_LIST, ULONG count, ULONG flags) { (void)count; (void)flags; }
  virtual void OnOidComplete(Adapter&, PNDIS_OID_REQUEST, NDIS_STATUS) {}
  virtual void OnResetComplete(Adapter&, NDIS_STATUS, BOOLEAN) {}
  virtual void OnErrorLog(Adapter&, const ErrorLogEntry&) {}
  virtual void OnRemoveRequested(Adapter&) {}
};

// A registered miniport driver.
struct Driver {
  PDRIVER_OBJECT object = nullptr;
  NDIS_MINIPORT_DRIVER_CHARACTERISTICS chars{};
  NDIS_HANDLE context = nullptr;
  bool registered = false;
  int adapters = 0;
};

// The driver registered for a driver object (nullptr when none is).
Driver* FindDriver(PDRIVER_OBJECT object);
Driver* DriverFromHandle(NDIS_HANDLE handle);
// Drivers currently registered.
std::size_t RegisteredDrivers();
// Drops a driver's registration without calling it (its run ended with a miniport that never
// returned): a later load over the same driver object starts afresh.
void ForgetDriver(Driver* driver);

enum class State { Halted, Initializing, Paused, Restarting, Running, Pausing };
const char* StateName(State state);

// The attributes an adapter declared, deep-copied.
struct Attributes {
  std::optional<NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES> registration;
  std::optional<NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES> general;  // pointers cleared; see below
  std::optional<NDIS_PNP_CAPABILITIES> power_capabilities;
  std::vector<NDIS_OID> supported_oids;
  std::optional<NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES> native;  // pointers cleared
  std::vector<DOT11_PHY_ATTRIBUTES> phys;
  std::optional<DOT11_EXTSTA_ATTRIBUTES> extsta;  // pointers cleared
  std::vector<std::array<UCHAR, 3>> countries;
  std::vector<DOT11_AUTH_CIPHER_PAIR> infra_ucast, infra_mcast, adhoc_ucast, adhoc_mcast;
};

class Adapter {
 public:
  Adapter(Driver& driver, Profile& profile, Upper& upper, std::string name);
  ~Adapter();
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  static Adapter* FromHandle(NDIS_HANDLE handle);  // nullptr for anything else

  NDIS_HANDLE handle() { return this; }
  NDIS_HANDLE context() const;  // the miniport adapter context (registration attributes)
  const std::string& name() const { return name_; }
  Driver& driver() { return driver_; }
  Profile& profile() { return profile_; }
  State state() const { return state_; }

  // Device objects NdisMGetDeviceProperty hands out; the physical one carries the bound bus
  // device in its DeviceExtension.
  PDEVICE_OBJECT physical() { return &pdo_; }
  PDEVICE_OBJECT functional() { return &fdo_; }
  PDEVICE_OBJECT next() { return &next_; }
  void BindDevice(void* device) { pdo_.DeviceExtension = device; }
  void* bound_device() const { return pdo_.DeviceExtension; }

  std::array<UCHAR, 256>& config_space() { return config_space_; }
  // Configuration-space writes in order (offset, bytes written); a fault point: with a limit set,
  // a write stores and reports at most that many bytes (0: nothing).
  struct BusWrite {
    ULONG offset;
    std::vector<UCHAR> bytes;
  };
  const std::vector<BusWrite>& bus_writes() const { return bus_writes_; }
  void SetBusWriteLimit(std::optional<ULONG> limit) { bus_write_limit_ = limit; }
  std::optional<ULONG> bus_write_limit() const { return bus_write_limit_; }
  void OnBusWrite(ULONG offset, const UCHAR* bytes, ULONG n) { bus_writes_.push_back({offset, {bytes, bytes + n}}); }
  const std::vector<PortWrite>& port_writes() const { return port_writes_; }
  const std::vector<ErrorLogEntry>& error_log() const { return error_log_; }
  const Attributes& attributes() const { return attributes_; }
  bool removal_requested() const { return removal_requested_; }

  // Calls into the miniport. Initialize, Restart, Pause, Halt, Shutdown, PnP and Oid at
  // PASSIVE_LEVEL; Send, Return, CancelSend, CheckForHang and Reset at up to DISPATCH_LEVEL.
  NDIS_STATUS Initialize();
  NDIS_STATUS Restart();
  NDIS_STATUS Pause();
  void Halt(NDIS_HALT_ACTION action);
  void Shutdown(NDIS_SHUTDOWN_ACTION action);
  void PnPEvent(NDIS_DEVICE_PNP_EVENT event);
  BOOLEAN CheckForHang();
  // NDIS_STATUS_PENDING: the result arrives through Upper::OnResetComplete.
  NDIS_STATUS Reset(BOOLEAN* addressing_reset);
  // Requests are served one at a time: a request made while one is outstanding waits and is
  // handed to the miniport when the outstanding one completes (the answer is then PENDING).
  NDIS_STATUS Oid(PNDIS_OID_REQUEST request);
  void CancelOid(PVOID request_id);
  void Send(PNET_BUFFER_LIST chain, NDIS_PORT_NUMBER port, ULONG flags);
  void CancelSend(PVOID cancel_id);
  void Return(PNET_BUFFER_LIST chain, ULONG flags);

  // Bookkeeping seen from outside.
  std::size_t sends_outstanding() const { return sent_.size(); }
  std::size_t receives_held() const { return held_.size(); }
  bool oid_outstanding() const { return oid_current_ != nullptr; }
  bool reset_outstanding() const { return resets_pending_ != 0; }
  // MiniportHaltEx is running: from its call on, nothing but a shutdown or a PnP event reaches
  // the miniport.
  bool halting() const { return halting_; }

  // --- used by the NDIS calls ---
  void OnSetAttributes(PNDIS_MINIPORT_ADAPTER_ATTRIBUTES attributes, const char* site);
  void OnStatus(PNDIS_STATUS_INDICATION indication, const char* site);
  void OnSendComplete(PNET_BUFFER_LIST chain, ULONG flags, const char* site);
  void OnIndicate(PNET_BUFFER_LIST chain, NDIS_PORT_NUMBER port, ULONG count, ULONG flags, const char* site);
  void OnOidComplete(PNDIS_OID_REQUEST request, NDIS_STATUS status, const char* site);
  void OnResetComplete(NDIS_STATUS status, BOOLEAN addressing, const char* site);
  void OnRemove();
  void OnErrorLog(NDIS_ERROR_CODE code, std::vector<ULONG> values);
  void OnPortWrite(ULONG_PTR port, UCHAR value);
  void ConfigOpened(void* handle) { open_configs_.insert(handle); }
  void ConfigClosed(void* handle) { open_configs_.erase(handle); }

 private:
  void IssueOid(PNDIS_OID_REQUEST request);
  // NDIS_BAD_CALL when the adapter is halted (never initialised, halted, or its initialisation
  // failed): the call must not reach the miniport, whose context is gone. Also while its halt
  // runs, unless `in_halt` allows the call then (a shutdown, a PnP event).
  bool Refused(const char* call, bool in_halt = false);

  Driver& driver_;
  Profile& profile_;
  Upper& upper_;
  std::string name_;
  State state_ = State::Halted;
  DEVICE_OBJECT pdo_{}, fdo_{}, next_{};
  std::array<UCHAR, 256> config_space_{};
  std::vector<BusWrite> bus_writes_;
  std::optional<ULONG> bus_write_limit_;
  std::vector<PortWrite> port_writes_;
  std::vector<ErrorLogEntry> error_log_;
  Attributes attributes_;
  bool removal_requested_ = false;
  bool in_init_ = false;
  bool init_failed_ = false;  // the last MiniportInitializeEx failed
  bool halting_ = false;      // in MiniportHaltEx

  // By address (Key): with the miniport, and completed since last sent.
  core::FlatMap<core::Unit> sent_, completed_;
  static std::uint64_t Key(const NET_BUFFER_LIST* n) { return reinterpret_cast<std::uintptr_t>(n); }
  std::set<PNET_BUFFER_LIST> held_;       // indicated, held above
  std::set<PNET_BUFFER_LIST> returned_;   // returned since last indicated
  PNDIS_OID_REQUEST oid_current_ = nullptr;
  bool oid_in_handler_ = false;
  bool oid_completed_in_handler_ = false;
  std::vector<PNDIS_OID_REQUEST> oid_waiting_;
  int resets_pending_ = 0;  // pended resets not yet completed
  bool reset_in_handler_ = false;
  std::set<void*> open_configs_;
};

// The bus device bound to a device object handed out by NdisMGetDeviceProperty (the physical
// device object carries it), or nullptr.
void* BoundDevice(PDEVICE_OBJECT device_object);

// Shared helpers of the NDIS calls.
void RequireIrql(KIRQL max, const char* call, const char* site = nullptr);
void RequirePassive(const char* call, const char* site = nullptr);
// "file:line" of a call site (\"\" without a file); the text stays valid while the process runs.
const char* Site(const char* file, int line);

// Name of an NDIS status code ("NDIS_STATUS_DOT11_SCAN_CONFIRM"), or its hex value.
std::string StatusName(NDIS_STATUS status);
// Name of an OID, or its hex value.
std::string OidName(NDIS_OID oid);

}  // namespace plat::ndis
