// Drivers, adapters and the calls NDIS makes into a miniport, with their bookkeeping.
#include "ndis/ndis_sim.h"

#include <platform/verifier.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unordered_map>

namespace plat::ndis {
namespace {

// Plays the part of NDIS for miniport drivers on the simulated machine. Adapter methods such as
// Initialize, Send and Oid check the adapter's state and call the driver's handlers; the driver
// calls back through the NdisM functions, which look up the handle and pass to the On methods, and
// these check the call and tell the upper layer. An adapter goes from halted through Initialize to
// paused, through Restart to running, then back through Pause and Halt. Sets of lists sent,
// completed, held above and returned show who has each NET_BUFFER_LIST. Broken rules are reported
// through Bad, after which the code must still cope, as the verifier may return.
std::vector<std::unique_ptr<Driver>>& Drivers() {
  static std::vector<std::unique_ptr<Driver>> drivers;
  return drivers;
}

// The adapters that exist now. The constructor and destructor keep it up to date, and handles are
// checked against it.
std::set<Adapter*>& Adapters() {
  static std::set<Adapter*> adapters;
  return adapters;
}

std::string Hex(ULONG v) {
  // Ten characters and the terminator fit with room to spare.
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

// Adds the call site when there is one; a null or empty site leaves the detail as it is. May
// return, depending on the verifier's mode, so callers follow it with their own return or
// recovery.
void Bad(const char* rule, const char* call, const std::string& detail, const char* site) {
  std::string d = detail;
  if (site != nullptr && *site != '\0') d += std::string(" at ") + site;
  verifier::Fail(rule, call, d);
}

std::size_t ChainLength(PNET_BUFFER_LIST nbl) {
  std::size_t n = 0;
  for (; nbl != nullptr; nbl = nbl->Next) ++n;
  return n;
}

// The type must match exactly, but revision and size are minimums, so a record from a newer,
// larger revision passes.
bool HeaderIs(const NDIS_OBJECT_HEADER& h, UCHAR type, UCHAR revision, USHORT min_size) {
  return h.Type == type && h.Revision >= revision && h.Size >= min_size;
}

// Native 802.11 and link-state payloads: the record each code carries and whether it starts with
// an NDIS object header of type DEFAULT.
struct PayloadRule {
  NDIS_STATUS code;
  // The smallest buffer accepted and, for a payload with a header, also the smallest Size its
  // header may state.
  ULONG min_size;
  bool has_header;
};
// OnStatus searches this by code. A status not listed here is passed up without a payload check,
// so a new code with a fixed record needs an entry.
constexpr PayloadRule kPayloads[] = {
    {NDIS_STATUS_DOT11_SCAN_CONFIRM, sizeof(ULONG), false},
    {NDIS_STATUS_DOT11_MPDU_MAX_LENGTH_CHANGED, sizeof(ULONG), false},
    {NDIS_STATUS_DOT11_ASSOCIATION_START, sizeof(DOT11_ASSOCIATION_START_PARAMETERS), true},
    {NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, sizeof(DOT11_ASSOCIATION_COMPLETION_PARAMETERS), true},
    {NDIS_STATUS_DOT11_CONNECTION_START, sizeof(DOT11_CONNECTION_START_PARAMETERS), true},
    {NDIS_STATUS_DOT11_CONNECTION_COMPLETION, sizeof(DOT11_CONNECTION_COMPLETION_PARAMETERS), true},
    {NDIS_STATUS_DOT11_ROAMING_START, sizeof(DOT11_ROAMING_START_PARAMETERS), true},
    {NDIS_STATUS_DOT11_ROAMING_COMPLETION, sizeof(DOT11_ROAMING_COMPLETION_PARAMETERS), true},
    {NDIS_STATUS_DOT11_DISASSOCIATION, sizeof(DOT11_DISASSOCIATION_PARAMETERS), true},
    {NDIS_STATUS_DOT11_TKIPMIC_FAILURE, sizeof(DOT11_TKIPMIC_FAILURE_PARAMETERS), true},
    {NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST, sizeof(DOT11_PMKID_CANDIDATE_LIST_PARAMETERS), true},
    {NDIS_STATUS_DOT11_PHY_STATE_CHANGED, sizeof(DOT11_PHY_STATE_PARAMETERS), true},
    {NDIS_STATUS_DOT11_LINK_QUALITY, sizeof(DOT11_LINK_QUALITY_PARAMETERS), true},
    {NDIS_STATUS_LINK_STATE, sizeof(NDIS_LINK_STATE), true},
};

}  // namespace

// ---- helpers ------------------------------------------------------------------------------------

// The texts of the call sites seen so far, each made once: NDIS calls on the data path pass one
// on every call. A text stays while the process runs (there are as many as sites in the code).
const char* Site(const char* file, int line) {
  // The empty text is what Bad takes as no call site.
  if (file == nullptr) return "";
  struct Known {
    std::string file;  // what `file` pointed to (a pointer alone could name another text later)
    std::string text;
  };
  struct KeyHash {
    std::size_t operator()(const std::pair<const char*, int>& k) const {
      // Hashes the pointer, not the characters, which keeps the lookup cheap. The same file name
      // at two addresses just makes two entries.
      return std::hash<const void*>()(k.first) ^ (static_cast<std::size_t>(k.second) * 0x9e3779b97f4a7c15ull);
    }
  };
  static auto& known = *new std::unordered_map<std::pair<const char*, int>, Known, KeyHash>;  // never destroyed
  // References to elements of an unordered_map survive a rehash, so texts handed out earlier stay
  // put as new sites are added.
  Known& k = known[{file, line}];
  if (k.text.empty() || k.file != file) {
    const char* base = std::strrchr(file, '/');
    k.file = file;
    k.text = std::string(base != nullptr ? base + 1 : file) + ":" + std::to_string(line);
  }
  return k.text.c_str();
}

// Only reports. If the verifier returns, the caller carries on at the wrong IRQL.
void RequireIrql(KIRQL max, const char* call, const char* site) {
  KIRQL now = KeGetCurrentIrql();
  if (now > max) {
    Bad(verifier::rule::kIrqlTooHigh, call,
        "called at IRQL " + std::to_string(now) + ", allowed up to " + std::to_string(max), site);
  }
}

void RequirePassive(const char* call, const char* site) { RequireIrql(PASSIVE_LEVEL, call, site); }

std::string StatusName(NDIS_STATUS status) {
  // Built once, on first use. #s takes the macro's name before it is expanded, so the text is the
  // name as written and not its value.
  static const std::unordered_map<ULONG, const char*> names = {
#define KV_NAME(s) {(ULONG)(s), #s}
      KV_NAME(NDIS_STATUS_SUCCESS), KV_NAME(NDIS_STATUS_PENDING), KV_NAME(NDIS_STATUS_NOT_RECOGNIZED),
      KV_NAME(NDIS_STATUS_NOT_ACCEPTED), KV_NAME(NDIS_STATUS_MEDIA_CONNECT), KV_NAME(NDIS_STATUS_MEDIA_DISCONNECT),
      KV_NAME(NDIS_STATUS_LINK_STATE), KV_NAME(NDIS_STATUS_DOT11_SCAN_CONFIRM),
      KV_NAME(NDIS_STATUS_DOT11_MPDU_MAX_LENGTH_CHANGED), KV_NAME(NDIS_STATUS_DOT11_ASSOCIATION_START),
      KV_NAME(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION), KV_NAME(NDIS_STATUS_DOT11_CONNECTION_START),
      KV_NAME(NDIS_STATUS_DOT11_CONNECTION_COMPLETION), KV_NAME(NDIS_STATUS_DOT11_ROAMING_START),
      KV_NAME(NDIS_STATUS_DOT11_ROAMING_COMPLETION), KV_NAME(NDIS_STATUS_DOT11_DISASSOCIATION),
      KV_NAME(NDIS_STATUS_DOT11_TKIPMIC_FAILURE), KV_NAME(NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST),
      KV_NAME(NDIS_STATUS_DOT11_PHY_STATE_CHANGED), KV_NAME(NDIS_STATUS_DOT11_LINK_QUALITY),
      KV_NAME(NDIS_STATUS_BUFFER_OVERFLOW), KV_NAME(NDIS_STATUS_SOFT_ERRORS), KV_NAME(NDIS_STATUS_HARD_ERRORS),
      KV_NAME(NDIS_STATUS_FAILURE), KV_NAME(NDIS_STATUS_RESOURCES), KV_NAME(NDIS_STATUS_NOT_SUPPORTED),
      KV_NAME(NDIS_STATUS_CLOSING), KV_NAME(NDIS_STATUS_BAD_VERSION), KV_NAME(NDIS_STATUS_BAD_CHARACTERISTICS),
      KV_NAME(NDIS_STATUS_DEVICE_FAILED), KV_NAME(NDIS_STATUS_MULTICAST_FULL), KV_NAME(NDIS_STATUS_REQUEST_ABORTED),
      KV_NAME(NDIS_STATUS_RESET_IN_PROGRESS), KV_NAME(NDIS_STATUS_INVALID_LENGTH), KV_NAME(NDIS_STATUS_INVALID_DATA),
      KV_NAME(NDIS_STATUS_INVALID_OID), KV_NAME(NDIS_STATUS_PAUSED), KV_NAME(NDIS_STATUS_DOT11_MEDIA_IN_USE),
      KV_NAME(NDIS_STATUS_DOT11_POWER_STATE_INVALID),
#undef KV_NAME
  };
  auto it = names.find((ULONG)status);
  // A status without an entry is shown as eight hex digits.
  return it != names.end() ? it->second : Hex((ULONG)status);
}

// ---- profile ------------------------------------------------------------------------------------

std::string Profile::Key(std::string_view name) {
  std::string k(name);
  // Lower case makes names match regardless of case. The cast matters, since tolower is undefined
  // for a negative char.
  for (char& c : k) c = (char)std::tolower((unsigned char)c);
  return k;
}
void Profile::SetDword(std::string_view name, ULONG value) {
  RegValue v;
  v.type = RegValue::Type::Dword;
  v.dword = value;
  // Replaces an earlier value whose name differs only in case, whatever its type. The name as
  // given is kept beside the value.
  values_[Key(name)] = {std::string(name), v};
}
void Profile::SetString(std::string_view name, std::string_view text) {
  RegValue v;
  v.type = RegValue::Type::String;
  v.text = std::string(text);
  values_[Key(name)] = {std::string(name), v};
}
void Profile::SetBinary(std::string_view name, std::vector<UCHAR> bytes) {
  RegValue v;
  v.type = RegValue::Type::Binary;
  v.bytes = std::move(bytes);
  values_[Key(name)] = {std::string(name), v};
}
void Profile::Erase(std::string_view name) { values_.erase(Key(name)); }
// Points into the profile's own storage, so do not keep it across an Erase of the same name.
const RegValue* Profile::Find(std::string_view name) const {
  auto it = values_.find(Key(name));
  return it == values_.end() ? nullptr : &it->second.second;
}
std::optional<ULONG> Profile::Dword(std::string_view name) const {
  const RegValue* v = Find(name);
  // No conversion between types: a number stored as a string is reported as absent.
  if (v == nullptr || v->type != RegValue::Type::Dword) return std::nullopt;
  return v->dword;
}
std::optional<std::string> Profile::String(std::string_view name) const {
  const RegValue* v = Find(name);
  if (v == nullptr || v->type != RegValue::Type::String) return std::nullopt;
  return v->text;
}

// ---- drivers ------------------------------------------------------------------------------------

Driver* FindDriver(PDRIVER_OBJECT object) {
  // Entries stay in the list after deregistration, so the flag must be tested too; the same driver
  // object may then register again.
  for (auto& d : Drivers())
    if (d->registered && d->object == object) return d.get();
  return nullptr;
}

// Compares the handle with known addresses and does not dereference it, so a stale or foreign
// value simply gives nullptr.
Driver* DriverFromHandle(NDIS_HANDLE handle) {
  for (auto& d : Drivers())
    if (d.get() == handle && d->registered) return d.get();
  return nullptr;
}

std::size_t RegisteredDrivers() {
  return (std::size_t)std::count_if(Drivers().begin(), Drivers().end(), [](auto& d) { return d->registered; });
}

// Only clears the flag. The Driver object stays in the list, so pointers to it remain valid.
void ForgetDriver(Driver* driver) {
  for (auto& d : Drivers())
    if (d.get() == driver) d->registered = false;
}

const char* StateName(State state) {
  switch (state) {
    case State::Halted: return "halted";
    case State::Initializing: return "initializing";
    case State::Paused: return "paused";
    case State::Restarting: return "restarting";
    case State::Running: return "running";
    case State::Pausing: return "pausing";
  }
  // Reached only for a value outside the enumeration.
  return "?";
}

// Any of the adapter's three device objects leads to the same bound device. An object of no known
// adapter gives nullptr.
void* BoundDevice(PDEVICE_OBJECT device_object) {
  for (Adapter* a : Adapters())
    if (device_object == a->physical() || device_object == a->functional() || device_object == a->next())
      return a->bound_device();
  return nullptr;
}

// ---- adapter ------------------------------------------------------------------------------------

Adapter::Adapter(Driver& driver, Profile& profile, Upper& upper, std::string name)
    : driver_(driver), profile_(profile), upper_(upper), name_(std::move(name)) {
  for (PDEVICE_OBJECT d : {&pdo_, &fdo_, &next_}) {
    d->Type = 3;
    d->Size = sizeof(DEVICE_OBJECT);
    d->DriverObject = driver.object;
  }
  fdo_.AttachedDevice = nullptr;
  // The functional device sits on top of the physical one, and nothing is attached above it.
  pdo_.AttachedDevice = &fdo_;
  // From here on FromHandle accepts this address as a handle.
  Adapters().insert(this);
  // NdisMDeregisterMiniportDriver uses this count to report adapters that still exist.
  ++driver_.adapters;
}

Adapter::~Adapter() {
  Adapters().erase(this);
  --driver_.adapters;
}

// The pointer is looked up before anyone dereferences it, so the handle of a destroyed adapter
// gives nullptr.
Adapter* Adapter::FromHandle(NDIS_HANDLE handle) {
  auto* a = static_cast<Adapter*>(handle);
  return Adapters().count(a) != 0 ? a : nullptr;
}

// Null until the miniport has set its registration attributes, which carry the context passed to
// its later handlers.
NDIS_HANDLE Adapter::context() const {
  return attributes_.registration ? attributes_.registration->MiniportAdapterContext : nullptr;
}

// Returns true, after a report, when the miniport must not be called. in_halt lets a call through
// while the halt handler is running; a halted adapter is refused either way.
bool Adapter::Refused(const char* call, bool in_halt) {
  if (halting_ && !in_halt) {
    Bad(rule::kBadCall, call, "adapter " + name_ + " is being halted: the miniport is not called", nullptr);
    return true;
  }
  if (state_ != State::Halted) return false;
  Bad(rule::kBadCall, call,
      "adapter " + name_ + (init_failed_ ? " failed its initialisation" : " is not initialised") +
          ": the miniport is not called",
      nullptr);
  return true;
}

NDIS_STATUS Adapter::Initialize() {
  RequirePassive("MiniportInitializeEx");
  if (state_ != State::Halted) {
    Bad(rule::kBadCall, "MiniportInitializeEx", "adapter " + name_ + " is " + StateName(state_), nullptr);
    return NDIS_STATUS_FAILURE;
  }
  // Drops what an earlier initialisation left, so the check after the handler sees only attributes
  // set in this one.
  attributes_ = Attributes{};
  init_failed_ = false;
  state_ = State::Initializing;
  // OnSetAttributes accepts records only while this is set, so it must surround the handler call
  // exactly.
  in_init_ = true;
  NDIS_MINIPORT_INIT_PARAMETERS params{};
  params.Header = {NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS, NDIS_MINIPORT_INIT_PARAMETERS_REVISION_1,
                   (USHORT)sizeof(params)};
  params.IfIndex = 1;
  // The adapter context does not exist yet, so the handler gets the adapter handle and the
  // driver's own context.
  NDIS_STATUS status = driver_.chars.InitializeHandlerEx(handle(), driver_.context, &params);
  in_init_ = false;
  // Initialisation cannot be pended. It is reported and then handled as a failure, so the adapter
  // goes back to halted.
  if (status == NDIS_STATUS_PENDING) {
    Bad(rule::kBadCall, "MiniportInitializeEx", "returned NDIS_STATUS_PENDING", nullptr);
    status = NDIS_STATUS_FAILURE;
  }
  if (status != NDIS_STATUS_SUCCESS) {
    state_ = State::Halted;
    // Changes only the wording of later refusals, from not initialised to failed.
    init_failed_ = true;
    if (!open_configs_.empty()) Bad(rule::kConfigOpen, "MiniportInitializeEx", "configuration left open on failure", nullptr);
    return status;
  }
  // Reported, but the adapter still becomes paused, since the miniport believes it has succeeded.
  if (!attributes_.registration || !attributes_.general) {
    Bad(rule::kBadCall, "MiniportInitializeEx", "succeeded without registration and general attributes", nullptr);
  }
  // A new adapter starts paused. Restart must succeed before it counts as running.
  state_ = State::Paused;
  return status;
}

NDIS_STATUS Adapter::Restart() {
  RequirePassive("MiniportRestart");
  // Refused is asked only during a halt. A halted adapter falls through to the state check below,
  // which names its state and so avoids two reports.
  if (halting_ && Refused("MiniportRestart")) return NDIS_STATUS_FAILURE;
  if (state_ != State::Paused) {
    Bad(rule::kBadCall, "MiniportRestart", "adapter " + name_ + " is " + StateName(state_), nullptr);
    return NDIS_STATUS_FAILURE;
  }
  state_ = State::Restarting;
  NDIS_MINIPORT_RESTART_PARAMETERS params{};
  params.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_MINIPORT_RESTART_PARAMETERS_REVISION_1, (USHORT)sizeof(params)};
  NDIS_STATUS status = driver_.chars.RestartHandler(context(), &params);
  // Any status other than success puts the adapter back to paused, from where Restart can be tried
  // again.
  state_ = status == NDIS_STATUS_SUCCESS ? State::Running : State::Paused;
  return status;
}

NDIS_STATUS Adapter::Pause() {
  RequirePassive("MiniportPause");
  if (halting_ && Refused("MiniportPause")) return NDIS_STATUS_FAILURE;
  if (state_ != State::Running) {
    Bad(rule::kBadCall, "MiniportPause", "adapter " + name_ + " is " + StateName(state_), nullptr);
    return NDIS_STATUS_FAILURE;
  }
  // Set before the handler runs, because OnIndicate still accepts receives in this state while the
  // miniport drains.
  state_ = State::Pausing;
  NDIS_MINIPORT_PAUSE_PARAMETERS params{};
  params.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_MINIPORT_PAUSE_PARAMETERS_REVISION_1, (USHORT)sizeof(params)};
  params.PauseReason = NDIS_PAUSE_NDIS_INTERNAL;
  NDIS_STATUS status = driver_.chars.PauseHandler(context(), &params);
  // A successful return promises that all sends are back. The lists stay in sent_, so Halt reports
  // those that are still missing.
  if (status == NDIS_STATUS_SUCCESS && !sent_.empty()) {
    Bad(rule::kNblNotCompleted, "MiniportPause",
        std::to_string(sent_.size()) + " sent NET_BUFFER_LIST(s) not completed when pause returned", nullptr);
  }
  state_ = State::Paused;
  return status;
}

void Adapter::Halt(NDIS_HALT_ACTION action) {
  RequirePassive("MiniportHaltEx");
  if (Refused("MiniportHaltEx")) return;
  // A halt from the wrong state is reported but still carried out, so the miniport can release
  // what it holds.
  if (state_ != State::Paused) {
    Bad(rule::kBadCall, "MiniportHaltEx", "adapter " + name_ + " is " + StateName(state_) + ", not paused", nullptr);
  }
  // Set only around the handler. Meanwhile Refused turns away new calls into the miniport, while
  // the On methods do not test it, so completions made during the halt still arrive.
  halting_ = true;
  driver_.chars.HaltHandlerEx(context(), action);
  halting_ = false;
  if (!sent_.empty()) {
    Bad(rule::kNblNotCompleted, "MiniportHaltEx",
        std::to_string(sent_.size()) + " sent NET_BUFFER_LIST(s) never completed", nullptr);
    // Dropped after the report, so the lists are not blamed on the next initialisation.
    sent_.Clear();
  }
  if (oid_current_ != nullptr) {
    Bad(rule::kBadCall, "MiniportHaltEx", "OID request " + OidName(oid_current_->DATA.QUERY_INFORMATION.Oid) +
                                            " still pending", nullptr);
    // Forgotten without telling the upper layer. Left in place, it would make later requests queue
    // behind it.
    oid_current_ = nullptr;
  }
  if (!open_configs_.empty()) Bad(rule::kConfigOpen, "MiniportHaltEx", "configuration still open", nullptr);
  // Timers and work items owned by this handle must be neither queued nor running once the halt
  // handler has returned.
  verifier::CheckOwnerIdle(handle(), "MiniportHaltEx");
  state_ = State::Halted;
  // Forgets lists held above and the history of returns and completions, so a list reused after a
  // new initialisation starts with no past.
  held_.clear();
  returned_.clear();
  completed_.Clear();
}

void Adapter::Shutdown(NDIS_SHUTDOWN_ACTION action) {
  // Allowed during a halt, hence true, and without an IRQL requirement.
  if (Refused("MiniportShutdownEx", true)) return;
  driver_.chars.ShutdownHandlerEx(context(), action);
}

void Adapter::PnPEvent(NDIS_DEVICE_PNP_EVENT event) {
  RequirePassive("MiniportDevicePnPEventNotify");
  // Also allowed during a halt, but not once the adapter is halted.
  if (Refused("MiniportDevicePnPEventNotify", true)) return;
  NET_DEVICE_PNP_EVENT e{};
  e.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, (USHORT)sizeof(e)};
  e.DevicePnPEvent = event;
  driver_.chars.DevicePnPEventNotifyHandler(context(), &e);
}

BOOLEAN Adapter::CheckForHang() {
  RequireIrql(DISPATCH_LEVEL, "MiniportCheckForHangEx");
  if (Refused("MiniportCheckForHangEx")) return FALSE;
  // The handler is optional, as registration does not insist on it. Without one the adapter is
  // never reported as hung.
  return driver_.chars.CheckForHangHandlerEx != nullptr ? driver_.chars.CheckForHangHandlerEx(context()) : FALSE;
}

NDIS_STATUS Adapter::Reset(BOOLEAN* addressing_reset) {
  RequireIrql(DISPATCH_LEVEL, "MiniportResetEx");
  if (Refused("MiniportResetEx")) return NDIS_STATUS_FAILURE;
  BOOLEAN addressing = FALSE;
  // While this is set OnResetComplete refuses a completion, as a reset finished inside the handler
  // must be reported by its return value.
  reset_in_handler_ = true;
  NDIS_STATUS status = driver_.chars.ResetHandlerEx(context(), &addressing);
  reset_in_handler_ = false;
  // A reset asked for while another is pending (the miniport's answer is then its own) leaves
  // the earlier one pending; each pended reset waits for its own NdisMResetComplete.
  if (status == NDIS_STATUS_PENDING) ++resets_pending_;
  if (addressing_reset != nullptr) *addressing_reset = addressing;
  return status;
}

// Gives the miniport one request at a time. PENDING means that the result goes to the upper
// layer's OnOidComplete; any other status is the result itself.
NDIS_STATUS Adapter::Oid(PNDIS_OID_REQUEST request) {
  RequirePassive("MiniportOidRequest");
  if (Refused("MiniportOidRequest")) return NDIS_STATUS_FAILURE;
  if (oid_current_ != nullptr) {
    // The caller's request must stay alive while it waits here, since only the pointer is kept.
    oid_waiting_.push_back(request);
    return NDIS_STATUS_PENDING;
  }
  oid_current_ = request;
  NDIS_OID oid = request->DATA.QUERY_INFORMATION.Oid;  // the request may be gone once completed
  // Tells OnOidComplete that the handler is still on the stack, so it leaves the clean-up to this
  // method.
  oid_in_handler_ = true;
  oid_completed_in_handler_ = false;
  NDIS_STATUS status = driver_.chars.OidRequestHandler(context(), request);
  oid_in_handler_ = false;
  if (status != NDIS_STATUS_PENDING && oid_completed_in_handler_) {
    Bad(rule::kOidSyncAfterPending, "MiniportOidRequest",
        "OID " + OidName(oid) + " was completed with NdisMOidRequestComplete and "
        "its handler also returned " + StatusName(status), nullptr);
  }
  // The request is done if the handler returned a final status or completed it before returning.
  // Otherwise it stays current until OnOidComplete. In the second case the caller still gets
  // PENDING, though the completion has already been delivered.
  if (status != NDIS_STATUS_PENDING || oid_completed_in_handler_) {
    oid_current_ = nullptr;
    oid_completed_in_handler_ = false;
    IssueOid(nullptr);
  }
  return status;
}

// Hands the next waiting request to the miniport from a new PASSIVE_LEVEL context.
void Adapter::IssueOid(PNDIS_OID_REQUEST) {
  // Needs a free miniport, a waiting request and a machine to spawn on. Without a machine the
  // requests stay queued.
  if (oid_current_ != nullptr || oid_waiting_.empty() || !Machine::Exists()) return;
  PNDIS_OID_REQUEST next = oid_waiting_.front();
  // Taken off the queue before the new context runs, so a second call cannot hand out the same
  // request.
  oid_waiting_.erase(oid_waiting_.begin());
  Machine::Current().Spawn("ndis-oid", [this, next] {
    // If another request became current before this context ran, Oid queues this one again, now at
    // the back, and returns PENDING.
    NDIS_STATUS status = Oid(next);
    // The first caller was told PENDING, so a result that comes back directly must be turned into
    // a completion here.
    if (status != NDIS_STATUS_PENDING) upper_.OnOidComplete(*this, next, status);
  });
}

void Adapter::CancelOid(PVOID request_id) {
  RequireIrql(DISPATCH_LEVEL, "MiniportCancelOidRequest");
  if (Refused("MiniportCancelOidRequest")) return;
  for (auto it = oid_waiting_.begin(); it != oid_waiting_.end(); ++it) {
    if ((*it)->RequestId == request_id) {
      PNDIS_OID_REQUEST r = *it;
      // Removed before the callback, which may change the queue. The loop ends right after, since
      // the iterator is no longer valid.
      oid_waiting_.erase(it);
      // The miniport has not seen a waiting request, so it is completed here without asking it.
      upper_.OnOidComplete(*this, r, NDIS_STATUS_REQUEST_ABORTED);
      return;
    }
  }
  // A request already with the miniport is only passed on for cancelling; its completion still
  // comes from the miniport.
  if (oid_current_ != nullptr && oid_current_->RequestId == request_id)
    driver_.chars.CancelOidRequestHandler(context(), request_id);
}

// Records each list as being with the miniport and then hands the whole chain down. Mismatched
// flags and lists sent twice are reported but do not stop the send.
void Adapter::Send(PNET_BUFFER_LIST chain, NDIS_PORT_NUMBER port, ULONG flags) {
  RequireIrql(DISPATCH_LEVEL, "MiniportSendNetBufferLists");
  if (Refused("MiniportSendNetBufferLists")) {
    // The lists go back to the sender failed, as NDIS fails sends it cannot hand down.
    for (PNET_BUFFER_LIST n = chain; n != nullptr;) {
      // Read before the completion, after which the upper layer may free or reuse the list.
      PNET_BUFFER_LIST next = n->Next;
      n->Next = nullptr;
      n->Status = (NDIS_STATUS)STATUS_NDIS_ADAPTER_NOT_READY;
      upper_.OnSendComplete(*this, n);
      n = next;
    }
    return;
  }
  bool at_dispatch = KeGetCurrentIrql() == DISPATCH_LEVEL;
  // The flag and the IRQL must agree both ways: a missing flag at DISPATCH_LEVEL is as wrong as a
  // set flag below it.
  if (at_dispatch != ((flags & NDIS_SEND_FLAGS_DISPATCH_LEVEL) != 0)) {
    Bad(rule::kFlagIrql, "MiniportSendNetBufferLists", "NDIS_SEND_FLAGS_DISPATCH_LEVEL does not match the IRQL", nullptr);
  }
  // The whole chain is recorded before the handler is called, because the miniport may complete
  // lists from inside it.
  for (PNET_BUFFER_LIST n = chain; n != nullptr; n = n->Next) {
    if (sent_.Find(Key(n)) != nullptr) Bad(rule::kBadCall, "MiniportSendNetBufferLists", "list sent while still with the miniport", nullptr);
    // Indexing alone creates the entry; there is no value to store.
    sent_[Key(n)];
    // A list may be sent again after its completion. Its old mark must go, as it belongs to the
    // earlier send.
    completed_.Erase(Key(n));
  }
  driver_.chars.SendNetBufferListsHandler(context(), chain, port, flags);
}

void Adapter::CancelSend(PVOID cancel_id) {
  RequireIrql(DISPATCH_LEVEL, "MiniportCancelSend");
  if (Refused("MiniportCancelSend")) return;
  driver_.chars.CancelSendHandler(context(), cancel_id);
}

// Builds a new chain of the lists that really were held above and gives that to the miniport.
void Adapter::Return(PNET_BUFFER_LIST chain, ULONG flags) {
  RequireIrql(DISPATCH_LEVEL, "MiniportReturnNetBufferLists");
  if (Refused("MiniportReturnNetBufferLists")) return;
  PNET_BUFFER_LIST give = nullptr;
  PNET_BUFFER_LIST* tail = &give;
  for (PNET_BUFFER_LIST n = chain; n != nullptr;) {
    if (held_.erase(n) == 0) {
      // returned_ tells the two mistakes apart: a list given back before, or one not indicated at
      // all.
      Bad(returned_.count(n) != 0 ? rule::kNblReturnedTwice : rule::kNblNotIndicated, "MiniportReturnNetBufferLists",
          returned_.count(n) != 0 ? "list returned twice" : "list was never indicated", nullptr);
      // The link of a list not held cannot be relied on, so the walk ends here. For a chain A, B,
      // X with X not held, A and B still go to the miniport; X and whatever follows it do not.
      break;
    }
    PNET_BUFFER_LIST next = n->Next;
    {
      // Remembered before the handler runs, because the miniport may indicate the list again at
      // once, and OnIndicate then clears the mark.
      returned_.insert(n);
      n->Next = nullptr;
      *tail = n;
      // The tail points to the last list's Next field, so lists are appended in their first order
      // without a special case for the first one.
      tail = &n->Next;
    }
    n = next;
  }
  if (give != nullptr) driver_.chars.ReturnNetBufferListsHandler(context(), give, flags);
}

// ---- called by the NDIS entry points ------------------------------------------------------------

void Adapter::OnSetAttributes(PNDIS_MINIPORT_ADAPTER_ATTRIBUTES a, const char* site) {
  const char* call = "NdisMSetMiniportAttributes";
  if (!in_init_) {
    Bad(rule::kBadCall, call, "outside MiniportInitializeEx", site);
    return;
  }
  // The records share their memory and each begins with the object header, so the type can be read
  // through any of them before it is known which one was passed.
  const NDIS_OBJECT_HEADER& h = a->RegistrationAttributes.Header;
  switch (h.Type) {
    case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES:
      // A record that is too short leaves the switch and reaches the report at the end, just like
      // an unknown type.
      if (!HeaderIs(h, h.Type, 1, sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES))) break;
      attributes_.registration = a->RegistrationAttributes;
      return;
    case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES: {
      if (!HeaderIs(h, h.Type, 1, sizeof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES))) break;
      if (!attributes_.registration) Bad(rule::kBadCall, call, "general attributes before registration attributes", site);
      auto g = a->GeneralAttributes;
      if (g.PowerManagementCapabilities != nullptr) attributes_.power_capabilities = *g.PowerManagementCapabilities;
      // The length is in bytes, not entries: with a four-byte NDIS_OID, 40 bytes make 10 entries.
      attributes_.supported_oids.assign(g.SupportedOidList, g.SupportedOidList + g.SupportedOidListLength / sizeof(NDIS_OID));
      // What the pointers led to has been copied where it is kept. They are cleared because the
      // miniport's memory need not outlive the call.
      g.PowerManagementCapabilities = nullptr;
      g.SupportedOidList = nullptr;
      g.RecvScaleCapabilities = nullptr;
      attributes_.general = g;
      return;
    }
    case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES: {
      if (!HeaderIs(h, h.Type, 1, sizeof(NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES))) break;
      if (!attributes_.registration) Bad(rule::kBadCall, call, "802.11 attributes before registration attributes", site);
      auto n = a->Native_802_11_Attributes;
      attributes_.phys.clear();
      if (n.SupportedPhyAttributes != nullptr)
        attributes_.phys.assign(n.SupportedPhyAttributes, n.SupportedPhyAttributes + n.NumSupportedPhys);
      if (n.ExtSTAAttributes != nullptr) {
        DOT11_EXTSTA_ATTRIBUTES e = *n.ExtSTAAttributes;
        // A null source gives an empty vector even if the count is not zero, and an old list is
        // dropped first.
        auto copy = [](auto* p, ULONG count, auto& out) {
          out.clear();
          if (p != nullptr) out.assign(p, p + count);
        };
        attributes_.countries.clear();
        for (ULONG i = 0; e.pSupportedCountryOrRegionStrings != nullptr && i < e.uNumSupportedCountryOrRegionStrings; ++i) {
          std::array<UCHAR, 3> c{};
          // Each country or region string is exactly three bytes with no terminator, hence memcpy
          // into a fixed array.
          std::memcpy(c.data(), e.pSupportedCountryOrRegionStrings[i], 3);
          attributes_.countries.push_back(c);
        }
        copy(e.pInfraSupportedUcastAlgoPairs, e.uInfraNumSupportedUcastAlgoPairs, attributes_.infra_ucast);
        copy(e.pInfraSupportedMcastAlgoPairs, e.uInfraNumSupportedMcastAlgoPairs, attributes_.infra_mcast);
        copy(e.pAdhocSupportedUcastAlgoPairs, e.uAdhocNumSupportedUcastAlgoPairs, attributes_.adhoc_ucast);
        copy(e.pAdhocSupportedMcastAlgoPairs, e.uAdhocNumSupportedMcastAlgoPairs, attributes_.adhoc_mcast);
        // Cleared before the record is stored, as the vectors now hold the contents and the
        // miniport may free its arrays.
        e.pSupportedCountryOrRegionStrings = nullptr;
        e.pInfraSupportedUcastAlgoPairs = e.pInfraSupportedMcastAlgoPairs = nullptr;
        e.pAdhocSupportedUcastAlgoPairs = e.pAdhocSupportedMcastAlgoPairs = nullptr;
        // Stored apart from the 802.11 attributes, whose pointer to it is cleared below.
        attributes_.extsta = e;
      }
      n.SupportedPhyAttributes = nullptr;
      n.ExtSTAAttributes = nullptr;
      attributes_.native = n;
      return;
    }
    default:
      break;
  }
  Bad(rule::kIndicationHeader, call,
      "attribute record header type " + Hex(h.Type) + " revision " + std::to_string(h.Revision) + " size " +
          std::to_string(h.Size) + " is not a valid attribute record", site);
}

// Checks the indication from the outside in: its header, its source handle, then the payload for a
// known code. At the first mistake it reports and the upper layer does not see the indication.
void Adapter::OnStatus(PNDIS_STATUS_INDICATION s, const char* site) {
  const char* call = "NdisMIndicateStatusEx";
  if (!HeaderIs(s->Header, NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1,
                NDIS_SIZEOF_STATUS_INDICATION_REVISION_1)) {
    Bad(rule::kIndicationHeader, call, "NDIS_STATUS_INDICATION header is not type 0x98 revision 1 size 112", site);
    return;
  }
  if (s->SourceHandle != handle()) {
    Bad(rule::kIndicationHeader, call, "SourceHandle is not the miniport adapter handle", site);
    return;
  }
  for (const PayloadRule& r : kPayloads) {
    if (r.code != s->StatusCode) continue;
    // The size is checked before the payload's header is read, so the read below stays inside the
    // buffer.
    if (s->StatusBuffer == nullptr || s->StatusBufferSize < r.min_size) {
      Bad(rule::kIndicationHeader, call,
          StatusName(s->StatusCode) + " buffer of " + std::to_string(s->StatusBufferSize) + " bytes, needs " +
              std::to_string(r.min_size), site);
      return;
    }
    if (r.has_header) {
      const auto* h = static_cast<const NDIS_OBJECT_HEADER*>(s->StatusBuffer);
      // The buffer may be large enough while its header claims less, so the header's own Size is
      // checked as well.
      if (h->Type != NDIS_OBJECT_TYPE_DEFAULT || h->Revision < 1 || h->Size < r.min_size) {
        Bad(rule::kIndicationHeader, call,
            StatusName(s->StatusCode) + " payload header type " + Hex(h->Type) + " revision " +
                std::to_string(h->Revision) + " size " + std::to_string(h->Size) + ", wants 0x80/1/" +
                std::to_string(r.min_size), site);
        return;
      }
    }
  }
  upper_.OnStatus(*this, *s);
}

void Adapter::OnSendComplete(PNET_BUFFER_LIST chain, ULONG flags, const char* site) {
  const char* call = "NdisMSendNetBufferListsComplete";
  bool at_dispatch = KeGetCurrentIrql() == DISPATCH_LEVEL;
  if (at_dispatch != ((flags & NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL) != 0))
    Bad(rule::kFlagIrql, call, "NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL does not match the IRQL", site);
  // Lists not with the miniport may be freed already: counted up to the first of them.
  ULONG lists = 0;
  // Counted before the loop below starts, which cuts the links and hands lists back to an owner
  // that may free them.
  for (PNET_BUFFER_LIST n = chain; n != nullptr && sent_.Find(Key(n)) != nullptr; n = n->Next) lists++;
  upper_.OnSendCompleteCall(*this, lists);
  for (PNET_BUFFER_LIST n = chain; n != nullptr;) {
    // The erase is also the test: it fails for a list that is not with the miniport. For a chain
    // A, B with B completed earlier, the count above is 1, A is completed and B is reported.
    if (!sent_.Erase(Key(n))) {
      // Not ours to read any more (it may be freed): report and stop at it.
      bool twice = completed_.Find(Key(n)) != nullptr;
      Bad(twice ? rule::kNblCompletedTwice : rule::kNblNotSent, call,
          twice ? "NET_BUFFER_LIST completed twice" : "NET_BUFFER_LIST was never sent to the miniport", site);
      return;
    }
    PNET_BUFFER_LIST next = n->Next;
    // Remembered so that a second completion is reported as such and not as a list that was never
    // sent. A new Send removes the mark.
    completed_[Key(n)];
    n->Next = nullptr;
    // The list belongs to the upper layer from here on, so next was read and both sets were
    // updated beforehand.
    upper_.OnSendComplete(*this, n);
    n = next;
  }
}

void Adapter::OnIndicate(PNET_BUFFER_LIST chain, NDIS_PORT_NUMBER, ULONG count, ULONG flags, const char* site) {
  const char* call = "NdisMIndicateReceiveNetBufferLists";
  bool at_dispatch = KeGetCurrentIrql() == DISPATCH_LEVEL;
  if (at_dispatch != ((flags & NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL) != 0))
    Bad(rule::kFlagIrql, call, "NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL does not match the IRQL", site);
  if (ChainLength(chain) != count)
    Bad(rule::kBadCall, call, "NumberOfNetBufferLists " + std::to_string(count) + " but the chain has " +
                                  std::to_string(ChainLength(chain)), site);
  // Receives are accepted while pausing too, since the miniport may still have lists to indicate
  // before its pause handler ends. Like the other checks here, this one reports but does not drop
  // the indication.
  if (state_ != State::Running && state_ != State::Pausing)
    Bad(rule::kBadCall, call, std::string("indication while the adapter is ") + StateName(state_), site);
  // With this flag the lists go back to the miniport when the call returns. Without it the upper
  // layer holds them until Return.
  bool resources = (flags & NDIS_RECEIVE_FLAGS_RESOURCES) != 0;
  for (PNET_BUFFER_LIST n = chain; n != nullptr; n = n->Next) {
    if (held_.count(n) != 0) Bad(rule::kNblIndicatedTwice, call, "list indicated while it is still held above", site);
    if (n->FirstNetBuffer == nullptr) Bad(rule::kBadCall, call, "list without a NET_BUFFER", site);
    // A new indication starts afresh, so a mark from an earlier return must not make the next one
    // look like a second.
    returned_.erase(n);
    // Recorded before OnReceive, as the upper layer may return the lists from inside it.
    if (!resources) held_.insert(n);
  }
  upper_.OnReceive(*this, chain, count, flags);
  if (resources) {
    // Marked as already returned, so giving one back through Return is reported as a second
    // return. This walk needs the upper layer to have left the chain intact.
    for (PNET_BUFFER_LIST n = chain; n != nullptr; n = n->Next) returned_.insert(n);
  }
}

void Adapter::OnOidComplete(PNDIS_OID_REQUEST request, NDIS_STATUS status, const char* site) {
  const char* call = "NdisMOidRequestComplete";
  // Only the current request can be completed, and only once. The second test catches a repeat
  // inside the handler, where the request is still current.
  if (request != oid_current_ || oid_completed_in_handler_) {
    Bad(rule::kOidCompletedTwice, call, "request is not outstanding (completed twice or never issued)", site);
    return;
  }
  if (status == NDIS_STATUS_PENDING) Bad(rule::kBadCall, call, "completed with NDIS_STATUS_PENDING", site);
  if (oid_in_handler_) {
    // The request stays current until the handler has returned, so no other request is started
    // while the miniport is still inside this one. Oid then clears it and issues the next.
    oid_completed_in_handler_ = true;
    upper_.OnOidComplete(*this, request, status);
    return;
  }
  // Cleared before the callback, so the upper layer can issue a new request from inside it. If it
  // does, IssueOid finds the miniport busy and leaves the queue alone.
  oid_current_ = nullptr;
  upper_.OnOidComplete(*this, request, status);
  IssueOid(nullptr);
}

void Adapter::OnResetComplete(NDIS_STATUS status, BOOLEAN addressing, const char* site) {
  // Each completion needs a pended reset of its own, and Reset counts one only after its handler
  // has returned PENDING.
  if (resets_pending_ == 0 || reset_in_handler_) {
    Bad(rule::kResetComplete, "NdisMResetComplete",
        reset_in_handler_ ? "called inside MiniportResetEx" : "no reset is pending", site);
    return;
  }
  --resets_pending_;
  upper_.OnResetComplete(*this, status, addressing);
}

void Adapter::OnRemove() {
  // Only notes the wish and tells the upper layer; nothing is halted here.
  removal_requested_ = true;
  upper_.OnRemoveRequested(*this);
}

void Adapter::OnErrorLog(NDIS_ERROR_CODE code, std::vector<ULONG> values) {
  // Without a machine there is no clock, so the entry gets time 0.
  ErrorLogEntry e{Machine::Exists() ? Machine::Current().Now() : 0, code, std::move(values)};
  error_log_.push_back(e);
  upper_.OnErrorLog(*this, e);
}

void Adapter::OnPortWrite(ULONG_PTR port, UCHAR value) {
  port_writes_.push_back({Machine::Exists() ? Machine::Current().Now() : 0, port, value});
}

// ---- NDIS entry points --------------------------------------------------------------------------

namespace {
// Turns a handle from the miniport into its adapter. An unknown one is reported and gives nullptr,
// so callers must test the result.
Adapter* Need(NDIS_HANDLE handle, const char* call, const char* site) {
  Adapter* a = Adapter::FromHandle(handle);
  if (a == nullptr) Bad(rule::kBadCall, call, "not a miniport adapter handle", site);
  return a;
}
}  // namespace

}  // namespace plat::ndis

using namespace plat::ndis;

NDIS_STATUS NdisMRegisterMiniportDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING, NDIS_HANDLE MiniportDriverContext,
                                        PNDIS_MINIPORT_DRIVER_CHARACTERISTICS c, PNDIS_HANDLE handle) {
  RequirePassive("NdisMRegisterMiniportDriver");
  *handle = nullptr;
  if (DriverObject == nullptr || c == nullptr) return NDIS_STATUS_FAILURE;
  // Type, revision and size are checked before other fields are read, as a shorter record may not
  // contain them.
  if (c->Header.Type != NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS || c->Header.Revision < 1 ||
      c->Header.Size < sizeof(NDIS_MINIPORT_DRIVER_CHARACTERISTICS))
    return NDIS_STATUS_BAD_CHARACTERISTICS;
  // Exactly version 6.0 is accepted; a later minor version is refused as well.
  if (c->MajorNdisVersion != 6 || c->MinorNdisVersion != 0) return NDIS_STATUS_BAD_VERSION;
  // These handlers are called without a null test elsewhere, so each must be present here.
  // SetOptionsHandler and CheckForHangHandlerEx may be null and are tested where they are used.
  if (c->InitializeHandlerEx == nullptr || c->HaltHandlerEx == nullptr || c->UnloadHandler == nullptr ||
      c->PauseHandler == nullptr || c->RestartHandler == nullptr || c->OidRequestHandler == nullptr ||
      c->SendNetBufferListsHandler == nullptr || c->ReturnNetBufferListsHandler == nullptr ||
      c->CancelSendHandler == nullptr || c->ResetHandlerEx == nullptr || c->DevicePnPEventNotifyHandler == nullptr ||
      c->ShutdownHandlerEx == nullptr || c->CancelOidRequestHandler == nullptr)
    return NDIS_STATUS_BAD_CHARACTERISTICS;
  // One live registration for each driver object; after deregistration the object may register
  // again.
  if (FindDriver(DriverObject) != nullptr) return NDIS_STATUS_FAILURE;
  auto d = std::make_unique<Driver>();
  d->object = DriverObject;
  d->chars = *c;
  d->context = MiniportDriverContext;
  d->registered = true;
  // Taken before ownership moves to the list. This address is also the handle the driver gets.
  Driver* raw = d.get();
  Drivers().push_back(std::move(d));
  // Runs after the driver is listed and marked registered, so the handle it receives can already
  // be looked up.
  if (raw->chars.SetOptionsHandler != nullptr) {
    NDIS_STATUS s = raw->chars.SetOptionsHandler(raw, MiniportDriverContext);
    if (s != NDIS_STATUS_SUCCESS) {
      // The entry stays in the list but can no longer be found, and the caller's handle remains
      // null.
      raw->registered = false;
      return s;
    }
  }
  *handle = raw;
  return NDIS_STATUS_SUCCESS;
}

VOID NdisMDeregisterMiniportDriver(NDIS_HANDLE handle) {
  RequirePassive("NdisMDeregisterMiniportDriver");
  Driver* d = DriverFromHandle(handle);
  if (d == nullptr) {
    Bad(rule::kBadCall, "NdisMDeregisterMiniportDriver", "not a registered driver handle", nullptr);
    return;
  }
  // Reported, yet the driver is still deregistered. Its object stays in the list for the adapters
  // that refer to it.
  if (d->adapters != 0) Bad(rule::kBadCall, "NdisMDeregisterMiniportDriver", "adapters still exist", nullptr);
  d->registered = false;
}

NDIS_STATUS NdisMSetMiniportAttributes(NDIS_HANDLE h, PNDIS_MINIPORT_ADAPTER_ATTRIBUTES a) {
  RequirePassive("NdisMSetMiniportAttributes");
  Adapter* ad = Need(h, "NdisMSetMiniportAttributes", nullptr);
  if (ad == nullptr || a == nullptr) return NDIS_STATUS_FAILURE;
  ad->OnSetAttributes(a, nullptr);
  return NDIS_STATUS_SUCCESS;
}

VOID NdisMOidRequestComplete(NDIS_HANDLE h, PNDIS_OID_REQUEST r, NDIS_STATUS s, const char* plat_file, int plat_line) {
  // Made before the checks, because the IRQL report and the handle report both show the site.
  const char* site = Site(plat_file, plat_line);
  RequireIrql(DISPATCH_LEVEL, "NdisMOidRequestComplete", site);
  if (Adapter* a = Need(h, "NdisMOidRequestComplete", site)) a->OnOidComplete(r, s, site);
}

VOID NdisMIndicateStatusEx(NDIS_HANDLE h, PNDIS_STATUS_INDICATION s, const char* plat_file, int plat_line) {
  const char* site = Site(plat_file, plat_line);
  RequireIrql(DISPATCH_LEVEL, "NdisMIndicateStatusEx", site);
  if (Adapter* a = Need(h, "NdisMIndicateStatusEx", site)) a->OnStatus(s, site);
}

VOID NdisMSendNetBufferListsComplete(NDIS_HANDLE h, PNET_BUFFER_LIST l, ULONG flags, const char* plat_file, int plat_line) {
  const char* site = Site(plat_file, plat_line);
  RequireIrql(DISPATCH_LEVEL, "NdisMSendNetBufferListsComplete", site);
  if (Adapter* a = Need(h, "NdisMSendNetBufferListsComplete", site)) a->OnSendComplete(l, flags, site);
}

VOID NdisMIndicateReceiveNetBufferLists(NDIS_HANDLE h, PNET_BUFFER_LIST l, NDIS_PORT_NUMBER port, ULONG count,
                                        ULONG flags, const char* plat_file, int plat_line) {
  const char* site = Site(plat_file, plat_line);
  RequireIrql(DISPATCH_LEVEL, "NdisMIndicateReceiveNetBufferLists", site);
  if (Adapter* a = Need(h, "NdisMIndicateReceiveNetBufferLists", site)) a->OnIndicate(l, port, count, flags, site);
}

VOID NdisMResetComplete(NDIS_HANDLE h, NDIS_STATUS s, BOOLEAN addressing, const char* plat_file, int plat_line) {
  const char* site = Site(plat_file, plat_line);
  RequireIrql(DISPATCH_LEVEL, "NdisMResetComplete", site);
  if (Adapter* a = Need(h, "NdisMResetComplete", site)) a->OnResetComplete(s, addressing, site);
}

VOID NdisMRemoveMiniport(NDIS_HANDLE h) {
  RequireIrql(DISPATCH_LEVEL, "NdisMRemoveMiniport");
  if (Adapter* a = Need(h, "NdisMRemoveMiniport", nullptr)) a->OnRemove();
}

VOID NdisWriteErrorLogEntry(NDIS_HANDLE h, NDIS_ERROR_CODE code, ULONG count, ...) {
  RequireIrql(DISPATCH_LEVEL, "NdisWriteErrorLogEntry");
  Adapter* a = Need(h, "NdisWriteErrorLogEntry", nullptr);
  std::vector<ULONG> values;
  va_list ap;
  va_start(ap, count);
  // At most 64 values are kept, and further arguments are left unread. They are read even for a
  // bad handle, which has already been reported.
  for (ULONG i = 0; i < count && i < 64; ++i) values.push_back(va_arg(ap, ULONG));
  va_end(ap);
  if (a != nullptr) a->OnErrorLog(code, std::move(values));
}

VOID NdisMGetDeviceProperty(NDIS_HANDLE h, PDEVICE_OBJECT* pdo, PDEVICE_OBJECT* fdo, PDEVICE_OBJECT* next,
                            PCM_RESOURCE_LIST* resources, PCM_RESOURCE_LIST* translated) {
  RequirePassive("NdisMGetDeviceProperty");
  Adapter* a = Need(h, "NdisMGetDeviceProperty", nullptr);
  // Each output is optional, and a bad handle sets the requested ones to null so that none is left
  // unset.
  if (pdo != nullptr) *pdo = a != nullptr ? a->physical() : nullptr;
  if (fdo != nullptr) *fdo = a != nullptr ? a->functional() : nullptr;
  if (next != nullptr) *next = a != nullptr ? a->next() : nullptr;
  // The simulated adapter has no resource lists to give, so both are null even for a valid handle.
  if (resources != nullptr) *resources = nullptr;
  if (translated != nullptr) *translated = nullptr;
}

namespace {
// Reads or writes the adapter's 256-byte configuration space and returns the number of bytes
// moved. A bad handle, another space, an offset past the end or a null buffer moves nothing and
// gives 0.
ULONG BusData(NDIS_HANDLE h, ULONG space, ULONG offset, PVOID buffer, ULONG length, bool write) {
  const char* call = write ? "NdisMSetBusData" : "NdisMGetBusData";
  RequireIrql(DISPATCH_LEVEL, call);
  Adapter* a = Need(h, call, nullptr);
  if (a == nullptr || space != PCI_WHICHSPACE_CONFIG || offset >= 256 || buffer == nullptr) return 0;
  // Cut at the end of the space: offset 250 with length 10 moves 6 bytes. Subtracting from 256
  // also avoids the overflow that offset + length could have.
  ULONG n = std::min<ULONG>(length, 256 - offset);
  if (write) {
    // An optional limit makes writes come up short, so a driver's handling of a partial write can
    // be exercised. Reads are not limited.
    if (a->bus_write_limit()) n = std::min<ULONG>(n, *a->bus_write_limit());
    std::memcpy(a->config_space().data() + offset, buffer, n);
    // Told after the copy, so the adapter's configuration space already holds the new bytes, and n
    // is the shortened count.
    a->OnBusWrite(offset, static_cast<const UCHAR*>(buffer), n);
  } else {
    std::memcpy(buffer, a->config_space().data() + offset, n);
  }
  return n;
}
}  // namespace

ULONG NdisMGetBusData(NDIS_HANDLE h, ULONG space, ULONG offset, PVOID buffer, ULONG length) {
  return BusData(h, space, offset, buffer, length, false);
}

ULONG NdisMSetBusData(NDIS_HANDLE h, ULONG space, ULONG offset, PVOID buffer, ULONG length) {
  return BusData(h, space, offset, buffer, length, true);
}

// Port output belongs to the machine, not to an adapter: every adapter's log records it.
VOID WRITE_PORT_UCHAR(PUCHAR port, UCHAR value) {
  for (Adapter* a : Adapters()) a->OnPortWrite((ULONG_PTR)port, value);
}

// Reads are not logged, and bytes written earlier by WRITE_PORT_UCHAR do not come back.
UCHAR READ_PORT_UCHAR(PUCHAR) { return 0xFF; }
