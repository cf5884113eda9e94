// The framework objects of a USB miniport on the simulated machine.
//
// A deleted object keeps its shell (with its resources released) so that a later use of its handle
// is reported, not undefined, in every build: its memory is not handed to a new object while its
// address is among the most recent shells. The oldest shells go once there are many and no transfer
// can still complete into one; all of them when the framework is reset.

#include <platform/wdf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <platform/faults.h>
#include <platform/machine.h>
#include <platform/verifier.h>

#include "core/flat.h"

namespace {

// These names go to verifier::Fail as the rule that was broken. Fail is not relied on to stop the
// call: each site goes on to refuse the call itself, or to carry on in a defined way, as a pipe
// reset does.
constexpr const char* kRuleDeleted = "WDF_OBJECT_DELETED";
constexpr const char* kRuleBadHandle = "WDF_BAD_HANDLE";
constexpr const char* kRuleSentTwice = "WDF_REQUEST_SENT_TWICE";
constexpr const char* kRuleReusePending = "WDF_REQUEST_REUSED_PENDING";
constexpr const char* kRuleDeletePending = "WDF_REQUEST_DELETED_PENDING";
constexpr const char* kRuleReaderStarted = "WDF_READER_ON_STARTED_TARGET";
constexpr const char* kRuleResetStarted = "WDF_PIPE_RESET_ON_STARTED_TARGET";

// Packs four characters with the first in the lowest byte, so "WdfR" becomes 0x52666457. Taking a
// reference to an array of five makes a literal of any other length fail to compile.
constexpr ULONG Tag(const char (&s)[5]) {
  return static_cast<ULONG>(s[0]) | static_cast<ULONG>(s[1]) << 8 | static_cast<ULONG>(s[2]) << 16 |
         static_cast<ULONG>(s[3]) << 24;
}
constexpr ULONG kReaderTag = Tag("WdfR");

// Request has to stay last, because kKinds is computed from it and sizes the per-kind counters. A
// new kind also needs a case in KindName, and in DeleteTree if it owns something.
enum class Kind { Driver, Device, Memory, UsbDevice, Interface, Pipe, Request };

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Driver: return "WDFDRIVER";
    case Kind::Device: return "WDFDEVICE";
    case Kind::Memory: return "WDFMEMORY";
    case Kind::UsbDevice: return "WDFUSBDEVICE";
    case Kind::Interface: return "WDFUSBINTERFACE";
    case Kind::Pipe: return "WDFUSBPIPE";
    case Kind::Request: return "WDFREQUEST";
  }
  return "?";
}

// Base of what stands behind a handle. A handle is the object's address, cast without adjustment
// between the derived type, the handle type and Obj, so Obj must stay the first and only base. The
// destructor is virtual because shells are deleted through Obj pointers.
struct Obj {
  explicit Obj(Kind k) : kind(k) {}
  virtual ~Obj() = default;
  Kind kind;
  // Not cleared by deletion: Reachable still reads it in a shell. It may then name an object that
  // is gone, so look it up in the live set before following it.
  Obj* parent = nullptr;
  std::vector<Obj*> children;
  // Set by Bury and read by completions that arrive late, which use it to skip a driver's routine
  // or to stop resubmitting.
  bool deleted = false;
  PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = nullptr;
  PFN_WDF_OBJECT_CONTEXT_DESTROY destroy = nullptr;
};

struct Driver : Obj {
  Driver() : Obj(Kind::Driver) {}
};

struct Device : Obj {
  Device() : Obj(Kind::Device) {}
  plat::usb::Device* bus = nullptr;
};

struct Memory : Obj {
  Memory() : Obj(Kind::Memory) {}
  PUCHAR buffer = nullptr;
  SIZE_T size = 0;
  ULONG tag = 0;
};

struct Pipe;

struct Interface : Obj {
  Interface() : Obj(Kind::Interface) {}
  std::vector<Pipe*> pipes;
};

struct UsbDevice : Obj {
  UsbDevice() : Obj(Kind::UsbDevice) {}
  Device* device = nullptr;
  USB_DEVICE_DESCRIPTOR descriptor{};
  Interface* iface = nullptr;
  UCHAR num_interfaces = 0;
};

// Initial is not the same as Stopped. Sends and synchronous transfers are refused on a Stopped
// target only, while a continuous reader starts reading only on the move to Started.
enum class TargetState { Initial, Started, Stopped };

struct Request;

// One read of a continuous reader with its buffer. The transfer is embedded, so the slot has to
// outlive its time on the bus; that is why a pending slot is orphaned and not freed when its pipe
// is deleted.
struct ReadSlot {
  Pipe* pipe = nullptr;
  Memory* memory = nullptr;  // framework buffer, outside the object tree
  plat::usb::Transfer transfer;
  bool pending = false;
  bool orphan = false;  // the pipe is gone; free when the read completes
};

// After a failed read, active goes off and, if the driver agrees, restarting goes on. Once no slot
// is pending MaybeRestart sends the reset, and ReaderResetDone turns active on again and
// resubmits. Stopping the target clears both flags, which breaks this cycle off.
struct Reader {
  WDF_USB_CONTINUOUS_READER_CONFIG config{};
  std::vector<ReadSlot*> slots;
  bool active = false;      // reads are resubmitted
  bool restarting = false;  // reset after a failure is under way
  plat::usb::Transfer reset;  // the CLEAR_FEATURE of a restart
  bool reset_pending = false;
};

// A pipe is also its own I/O target: the two handles are the same address. It does not own the
// requests in sent or the transfers in sync; they are listed so that they can be cancelled.
struct Pipe : Obj {
  Pipe() : Obj(Kind::Pipe) {}
  UsbDevice* usb = nullptr;
  WDF_USB_PIPE_INFORMATION info{};
  TargetState state = TargetState::Initial;
  bool no_mps_check = false;
  Reader* reader = nullptr;
  std::vector<Request*> sent;
  std::vector<plat::usb::Transfer*> sync;  // synchronous reads and writes on the bus
  // Each increment is paired with one NotePipeIdle. WdfIoTargetStop waits for zero, and while the
  // count is above zero InFlight keeps shells from being freed, so a missed pairing would hang the
  // one and stall the other.
  int outstanding = 0;  // reads, requests and synchronous transfers on the bus
  int stop_waiters = 0;
  KEVENT idle;
};

// A request goes from Idle to Formatted to Pending to Completed. Sending requires Formatted, so a
// completed request must be formatted again first. Formatting is accepted in every state but
// Pending, and WdfRequestReuse leads back to Idle.
enum class RequestState { Idle, Formatted, Pending, Completed };

struct Request : Obj {
  Request() : Obj(Kind::Request) {}
  RequestState state = RequestState::Idle;
  NTSTATUS status = STATUS_SUCCESS;
  Pipe* pipe = nullptr;  // formatted for
  Memory* memory = nullptr;
  SIZE_T offset = 0, length = 0;
  bool write = true;
  PFN_WDF_REQUEST_COMPLETION_ROUTINE routine = nullptr;
  WDFCONTEXT context = nullptr;
  plat::usb::Transfer transfer;
  WDF_REQUEST_COMPLETION_PARAMS params{};
  // params.Parameters.Usb.Completion points here, so even a copy of params taken by a driver
  // refers into this request and changes with its next completion.
  WDF_USB_REQUEST_COMPLETION_PARAMS usb_params{};
  // Zero means that no time-out is armed.
  plat::EventId timeout_event = 0;
  bool timed_out = false;
};

// Object handles by address, in the platform's flat sets: every framework call looks one up.
class HandleSet {
 public:
  bool Has(const Obj* o) const { return o != nullptr && set_.Find(Key(o)) != nullptr; }
  void Insert(const Obj* o) { set_[Key(o)]; }
  void Erase(const Obj* o) { set_.Erase(Key(o)); }
  bool empty() const { return set_.empty(); }
  std::size_t size() const { return set_.size(); }
  void Clear() { set_.Clear(); }
  template <class F>
  void ForEach(F&& f) const {
    set_.ForEach([&](std::uint64_t key, plat::core::Unit) { f(reinterpret_cast<Obj*>(static_cast<std::uintptr_t>(key))); });
  }

 private:
  static std::uint64_t Key(const Obj* o) { return reinterpret_cast<std::uintptr_t>(o); }
  plat::core::FlatMap<plat::core::Unit> set_;
};

// Request has the value 6, which gives 7 counters, one for each kind.
constexpr int kKinds = static_cast<int>(Kind::Request) + 1;
// A handle of any of the last kShellsKept deleted objects is named as deleted; beyond them the
// oldest shells go in batches of kShellsSlack.
using plat::usb::kShellsKept;
using plat::usb::kShellsSlack;

// The framework's shared state. A handle is in live or in dead, not in both, and buried holds the
// same objects as dead in order of deletion, so code that changes one of these two must change the
// other. live_kind counts the live objects of each kind for Reachable.
struct State {
  HandleSet live;
  HandleSet dead;
  std::deque<Obj*> buried;  // the shells, oldest first
  std::size_t trim_at = kShellsKept + kShellsSlack;
  std::size_t live_kind[kKinds] = {};
  Driver* driver = nullptr;
  std::map<PDEVICE_OBJECT, plat::usb::Device*> bindings;
};

State& S() {
  // Allocated once and not destroyed at exit, so that it can still be used while other static
  // objects are torn down.
  static State* state = new State;
  return *state;
}

// Turns a handle into its object or reports why it can't. The pointer is only compared as an
// address until the live set is known to hold it, so a stale or arbitrary value is not
// dereferenced. The kind can be read only after that check.
Obj* Find(PVOID handle, Kind kind, const char* call) {
  Obj* o = static_cast<Obj*>(handle);
  if (o == nullptr) {
    plat::verifier::Fail(kRuleBadHandle, call, std::string("NULL ") + KindName(kind));
    return nullptr;
  }
  if (!S().live.Has(o)) {
    if (S().dead.Has(o))
      plat::verifier::Fail(kRuleDeleted, call, std::string(KindName(kind)) + " used after its deletion");
    else
      plat::verifier::Fail(kRuleBadHandle, call, std::string("not a framework object (") + KindName(kind) + ")");
    return nullptr;
  }
  if (o->kind != kind) {
    plat::verifier::Fail(kRuleBadHandle, call, std::string("expected ") + KindName(kind) + ", got " + KindName(o->kind));
    return nullptr;
  }
  return o;
}

template <typename T>
T* As(PVOID handle, Kind kind, const char* call) {
  // The downcast holds because each constructor fixes the kind that matches its type, and Find has
  // compared it. A refused handle stays null.
  return static_cast<T*>(Find(handle, kind, call));
}

// Makes a live object under the given parent. A ParentObject in the attributes takes precedence,
// whatever its kind, but only if it is live; otherwise it is passed over without an error and the
// given parent stays. With a null parent nothing in the tree will delete the object.
template <typename T>
T* Create(Obj* parent, PWDF_OBJECT_ATTRIBUTES attributes) {
  T* o = new T;
  if (attributes != nullptr) {
    if (attributes->ParentObject != nullptr && S().live.Has(static_cast<Obj*>(attributes->ParentObject)))
      parent = static_cast<Obj*>(attributes->ParentObject);
    o->cleanup = attributes->EvtCleanupCallback;
    o->destroy = attributes->EvtDestroyCallback;
  }
  o->parent = parent;
  if (parent != nullptr) parent->children.push_back(o);
  S().live.Insert(o);
  ++S().live_kind[static_cast<int>(o->kind)];
  return o;
}

void TrimShells(bool now);

// A deleted object: its handle moves from the live set to the shells.
void Bury(Obj* o) {
  State& s = S();
  o->deleted = true;
  // A second burial must stop here, or the object would be listed twice in buried and later be
  // freed twice.
  if (s.dead.Has(o)) return;
  if (s.live.Has(o)) {
    s.live.Erase(o);
    --s.live_kind[static_cast<int>(o->kind)];
  }
  // Swapping with a temporary gives the vector's storage back, which clear() would keep for as
  // long as the shell lasts.
  std::vector<Obj*>().swap(o->children);
  s.dead.Insert(o);
  s.buried.push_back(o);
  // This may free other shells at once. The object just buried is the newest and stays as long as
  // kShellsKept is at least one; FreeSlot depends on that, as it writes to the memory object after
  // burying it.
  TrimShells(false);
}

// Null while no driver exists; an object created then has no parent and is not deleted with a
// driver.
Obj* DefaultParent() { return S().driver; }

// Takes one finished transfer off the count and wakes a stop that waits for the last one. Once the
// count of a deleted pipe is zero, the next trim may free its shell, so completions call this
// after the steps that can bury something.
void NotePipeIdle(Pipe* pipe) {
  --pipe->outstanding;
  if (pipe->outstanding == 0 && pipe->stop_waiters > 0) KeSetEvent(&pipe->idle, IO_NO_INCREMENT, FALSE);
}

// Follows the pipe to its USB device and device, which may themselves be shells. Reachable keeps
// those shells for as long as a pipe is live, so a live pipe can go through here.
plat::usb::Device* Bus(Pipe* pipe) { return pipe->usb != nullptr ? pipe->usb->device->bus : nullptr; }

bool AtPassive(const char* call) {
  if (KeGetCurrentIrql() == PASSIVE_LEVEL) return true;
  plat::verifier::Fail(plat::verifier::rule::kIrqlTooHigh, call, "synchronous framework call above PASSIVE_LEVEL");
  return false;
}

// ---- synchronous transfers -----------------------------------------------------------------

struct SyncCall {
  plat::usb::Transfer transfer;
  KEVENT done;
};

void SyncDone(plat::usb::Transfer* t) {
  auto* call = static_cast<SyncCall*>(t->context);
  KeSetEvent(&call->done, IO_NO_INCREMENT, FALSE);
}

// Runs one transfer and waits for it, up to the options' time-out.
NTSTATUS RunSync(plat::usb::Device* bus, Pipe* pipe, SyncCall& call, PWDF_REQUEST_SEND_OPTIONS options) {
  // The event and the callback are set up before Submit, so the completion finds them ready
  // however soon it comes.
  KeInitializeEvent(&call.done, NotificationEvent, FALSE);
  call.transfer.done = SyncDone;
  call.transfer.context = &call;
  if (pipe != nullptr) {
    // Counting and listing the transfer lets WdfIoTargetStop wait for it and CancelPipeIo cancel
    // it. Control transfers pass a null pipe and take part in neither.
    ++pipe->outstanding;
    pipe->sync.push_back(&call.transfer);
  }
  bus->Submit(&call.transfer);
  LARGE_INTEGER timeout;
  PLARGE_INTEGER wait_time = nullptr;
  if (options != nullptr && (options->Flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) != 0) {
    timeout.QuadPart = options->Timeout;
    wait_time = &timeout;
  }
  NTSTATUS wait = KeWaitForSingleObject(&call.done, Executive, KernelMode, FALSE, wait_time);
  bool timed_out = false;
  if (wait == STATUS_TIMEOUT) {
    timed_out = true;
    // Cancel only asks. The second wait has no time limit because the completion still writes to
    // the transfer and the event on the caller's stack; returning before it would leave the bus
    // with a dangling pointer.
    bus->Cancel(&call.transfer);
    KeWaitForSingleObject(&call.done, Executive, KernelMode, FALSE, nullptr);
  }
  if (pipe != nullptr) {
    std::erase(pipe->sync, &call.transfer);
    NotePipeIdle(pipe);
  }
  // Only a transfer that the cancel really ended is reported as timed out. If the device finished
  // it first, its own status stands, and a cancellation from elsewhere stays STATUS_CANCELLED.
  if (timed_out && call.transfer.status == STATUS_CANCELLED) return STATUS_IO_TIMEOUT;
  return call.transfer.status;
}

// Resolves a descriptor to an address and a length. No descriptor at all is valid and means a
// transfer without data, while a null buffer with a length above zero is refused.
bool DescribeBuffer(PWDF_MEMORY_DESCRIPTOR d, PUCHAR* buffer, ULONG* length, const char* call) {
  *buffer = nullptr;
  *length = 0;
  if (d == nullptr) return true;
  switch (d->Type) {
    case WdfMemoryDescriptorTypeBuffer:
      *buffer = static_cast<PUCHAR>(d->u.BufferType.Buffer);
      *length = d->u.BufferType.Length;
      return *buffer != nullptr || *length == 0;
    case WdfMemoryDescriptorTypeHandle: {
      Memory* m = As<Memory>(d->u.HandleType.Memory, Kind::Memory, call);
      if (m == nullptr) return false;
      SIZE_T off = 0, len = m->size;
      if (d->u.HandleType.Offsets != nullptr) {
        off = d->u.HandleType.Offsets->BufferOffset;
        len = d->u.HandleType.Offsets->BufferLength;
        // The offset is checked first so that the subtraction can't wrap, and the sum of the two
        // is avoided because it could. With a size of 64, offset 60 and length 8 fail, since 8 is
        // more than the 4 bytes left.
        if (off > m->size || len > m->size - off) return false;
      }
      *buffer = m->buffer + off;
      *length = static_cast<ULONG>(len);
      return true;
    }
    default:
      return false;
  }
}

// ---- continuous reader -----------------------------------------------------------------------

void SubmitRead(ReadSlot* slot);

// The slot must not be on the bus. Its memory object is outside the tree, so DeleteTree won't
// release the buffer and it is freed here; burying the object makes a later use of its handle
// count as a use after deletion.
void FreeSlot(ReadSlot* slot) {
  if (slot->memory != nullptr) {
    ExFreePoolWithTag(slot->memory->buffer, kReaderTag);
    Bury(slot->memory);
    slot->memory->buffer = nullptr;
  }
  delete slot;
}

// Ends the reset that MaybeRestart sent. It either starts the reads again, leaves the reader
// stopped, or frees the reader if the pipe was deleted in the meantime.
void ReaderResetDone(plat::usb::Transfer* t) {
  auto* pipe = static_cast<Pipe*>(t->context);
  Reader* r = pipe->reader;
  NotePipeIdle(pipe);
  if (r == nullptr) return;
  r->reset_pending = false;
  r->restarting = false;
  // ReleasePipe left the reader for this moment because the reset transfer is part of it. The
  // transfer t goes with the reader, so it must not be read after the delete.
  if (pipe->deleted) {
    delete r;
    pipe->reader = nullptr;
    return;
  }
  // A reset that fails (a removed device) leaves the reader stopped.
  if (pipe->state != TargetState::Started || !NT_SUCCESS(t->status)) return;
  r->active = true;
  for (ReadSlot* s : r->slots)
    if (!s->pending) SubmitRead(s);
}

// After a failure the TRUE answer resets the pipe once every read is back, then restarts.
void MaybeRestart(Pipe* pipe) {
  // Called after each read that comes back, and acts on the last one. With two reads, the one that
  // failed finds the other still pending and returns; the completion of the cancelled one then
  // finds none pending and sends the reset.
  Reader* r = pipe->reader;
  if (r == nullptr || !r->restarting || r->reset_pending) return;
  for (ReadSlot* s : r->slots)
    if (s->pending) return;
  plat::usb::Device* bus = Bus(pipe);
  if (bus == nullptr) return;
  // A fresh transfer drops the results of an earlier reset.
  r->reset = plat::usb::Transfer{};
  WDF_USB_CONTROL_SETUP_PACKET setup;
  WDF_USB_CONTROL_SETUP_PACKET_INIT(&setup, BmRequestHostToDevice, BmRequestToEndpoint, USB_REQUEST_CLEAR_FEATURE,
                                    USB_FEATURE_ENDPOINT_STALL, pipe->info.EndpointAddress);
  std::memcpy(r->reset.setup, setup.Generic.Bytes, 8);
  r->reset.done = ReaderResetDone;
  r->reset.context = pipe;
  // Blocks a second reset, and tells ReleasePipe that the reader can't be freed yet.
  r->reset_pending = true;
  ++pipe->outstanding;
  bus->Submit(&r->reset);
}

// Completion of one reader read. A good read goes to the driver and is then submitted again, a
// failure stops the whole reader, and a cancelled read just comes to rest in its slot.
void ReadDone(plat::usb::Transfer* t) {
  auto* slot = static_cast<ReadSlot*>(t->context);
  slot->pending = false;
  if (slot->orphan) {
    // The pipe is taken out first because FreeSlot deletes the slot. NotePipeIdle has to come
    // after FreeSlot: burying the memory may trim shells, and the count that is still above zero
    // is what keeps the deleted pipe from being freed there.
    Pipe* pipe = slot->pipe;
    FreeSlot(slot);
    NotePipeIdle(pipe);
    return;
  }
  Pipe* pipe = slot->pipe;
  Reader* r = pipe->reader;
  if (NT_SUCCESS(t->status)) {
    const WDF_USB_CONTINUOUS_READER_CONFIG& c = r->config;
    if (c.EvtUsbTargetPipeReadComplete != nullptr)
      c.EvtUsbTargetPipeReadComplete(reinterpret_cast<WDFUSBPIPE>(pipe), reinterpret_cast<WDFMEMORY>(slot->memory),
                                     t->actual, c.EvtUsbTargetPipeReadCompleteContext);
    // The callback may have deleted the pipe, and with it the reader and this slot. The test of
    // deleted therefore has to come before anything is read from r.
    if (!pipe->deleted && r->active && pipe->state == TargetState::Started) SubmitRead(slot);
  } else if (t->status != STATUS_CANCELLED && r->active) {
    // The reader stops: the other reads are cancelled (and lost), then the driver decides.
    r->active = false;
    // With active already off, these reads come back without entering this branch again, and so
    // does a read that fails by itself in the meantime. The driver is asked once per stop of the
    // reader, not once per read.
    for (ReadSlot* s : r->slots)
      if (s->pending) Bus(pipe)->Cancel(&s->transfer);
    // Without a callback the answer stays FALSE. The reader then rests until the target is stopped
    // and started, since starting a target that is already Started does nothing.
    BOOLEAN restart = FALSE;
    if (r->config.EvtUsbTargetPipeReadersFailed != nullptr)
      restart = r->config.EvtUsbTargetPipeReadersFailed(reinterpret_cast<WDFUSBPIPE>(pipe), t->status, t->usbd_status);
    // The callback may have stopped the target, in which case its TRUE no longer counts.
    if (restart && pipe->state == TargetState::Started) r->restarting = true;
  }
  NotePipeIdle(pipe);
  MaybeRestart(pipe);
}

void SubmitRead(ReadSlot* slot) {
  Pipe* pipe = slot->pipe;
  plat::usb::Device* bus = Bus(pipe);
  if (bus == nullptr) return;
  const WDF_USB_CONTINUOUS_READER_CONFIG& c = pipe->reader->config;
  plat::usb::Transfer& t = slot->transfer;
  // The same transfer serves read after read, so the results of the last one are wiped before it
  // is filled in.
  t = plat::usb::Transfer{};
  t.endpoint = pipe->info.EndpointAddress;
  // The device writes behind the header space. With a header of 16, a transfer of 512 and a
  // trailer of 8, the buffer has 536 bytes and the data fills offsets 16 to 527.
  t.buffer = slot->memory->buffer + c.HeaderLength;
  t.length = static_cast<ULONG>(c.TransferLength);
  t.done = ReadDone;
  t.context = slot;
  // The flag and the count are set before the bus gets the transfer, so ReadDone finds them in
  // place to take back.
  slot->pending = true;
  ++pipe->outstanding;
  bus->Submit(&t);
}

// ---- requests ------------------------------------------------------------------------------

void RequestDone(plat::usb::Transfer* t) {
  auto* req = static_cast<Request*>(t->context);
  // The timer holds a plain pointer to the request, so it must not outlive the transfer it guards.
  if (req->timeout_event != 0) plat::Machine::Current().Cancel(req->timeout_event);
  req->timeout_event = 0;
  Pipe* pipe = req->pipe;
  // The request leaves the list and becomes Completed before the routine runs, so that the routine
  // may format it and send it again.
  if (pipe != nullptr) pipe->sent.erase(std::remove(pipe->sent.begin(), pipe->sent.end(), req), pipe->sent.end());
  req->status = (req->timed_out && t->status == STATUS_CANCELLED) ? STATUS_IO_TIMEOUT : t->status;
  req->state = RequestState::Completed;
  req->usb_params = WDF_USB_REQUEST_COMPLETION_PARAMS{};
  req->usb_params.UsbdStatus = t->usbd_status;
  req->usb_params.Type = req->write ? WdfUsbRequestTypePipeWrite : WdfUsbRequestTypePipeRead;
  req->usb_params.Parameters.PipeWrite.Buffer = reinterpret_cast<WDFMEMORY>(req->memory);
  req->usb_params.Parameters.PipeWrite.Length = t->actual;
  req->usb_params.Parameters.PipeWrite.Offset = req->offset;
  req->params = WDF_REQUEST_COMPLETION_PARAMS{};
  req->params.Size = sizeof(WDF_REQUEST_COMPLETION_PARAMS);
  req->params.Type = WdfRequestTypeUsb;
  req->params.IoStatus.Status = req->status;
  req->params.IoStatus.Information = t->actual;
  req->params.Parameters.Usb.Completion = &req->usb_params;
  // A request deleted while it was pending still completes here, into its shell, but its driver's
  // routine is no longer called.
  if (!req->deleted && req->routine != nullptr)
    req->routine(reinterpret_cast<WDFREQUEST>(req), reinterpret_cast<WDFIOTARGET>(pipe), &req->params, req->context);
  // Uses the saved pipe, since the routine may have reused or deleted the request. Taking the
  // count down after the routine means that a request sent again from it goes from 1 to 2 and back
  // to 1, so the pipe doesn't look idle in between.
  if (pipe != nullptr) NotePipeIdle(pipe);
}

// ---- deletion ------------------------------------------------------------------------------

void DeleteTree(Obj* o);

// Lets go of what a pipe has in use without waiting for it. Idle slots are freed here, while
// pending ones are marked as orphans and freed by ReadDone when their cancelled reads come back.
void ReleasePipe(Pipe* pipe) {
  plat::usb::Device* bus = Bus(pipe);
  for (Request* req : pipe->sent) {
    if (bus != nullptr) bus->Cancel(&req->transfer);
  }
  if (Reader* r = pipe->reader) {
    for (ReadSlot* s : r->slots) {
      if (s->pending) {
        s->orphan = true;
        if (bus != nullptr) bus->Cancel(&s->transfer);
      } else {
        FreeSlot(s);
      }
    }
    // Each slot has by now been freed or handed over to its completion, so the reader must not
    // keep pointers to them.
    r->slots.clear();
    r->active = false;
    // While a reset is out, the bus still writes into the reader; ReaderResetDone frees it later.
    if (!r->reset_pending) {
      delete r;
      pipe->reader = nullptr;
    }
  }
}

// Deletes an object and all below it, children first and the newest of them first. It doesn't take
// the object off its parent's list; DeleteObject does that for the top of the tree.
void DeleteTree(Obj* o) {
  std::vector<Obj*> children = o->children;
  for (auto it = children.rbegin(); it != children.rend(); ++it) DeleteTree(*it);
  o->children.clear();
  // Runs before the resources go, so the callback can still use the object's handle and, for a
  // memory object, its buffer. The children are already shells by then.
  if (o->cleanup != nullptr) o->cleanup(o);
  switch (o->kind) {
    case Kind::Memory: {
      auto* m = static_cast<Memory*>(o);
      if (m->buffer != nullptr) ExFreePoolWithTag(m->buffer, m->tag);
      m->buffer = nullptr;
      break;
    }
    case Kind::Pipe:
      ReleasePipe(static_cast<Pipe*>(o));
      break;
    case Kind::Request: {
      auto* r = static_cast<Request*>(o);
      // The deletion is reported but carried out. The state stays Pending until RequestDone runs,
      // and InFlight uses that to keep the shell the bus still points into.
      if (r->state == RequestState::Pending) {
        plat::verifier::Fail(kRuleDeletePending, "WdfObjectDelete", "request deleted while it is pending");
        if (r->pipe != nullptr && Bus(r->pipe) != nullptr) Bus(r->pipe)->Cancel(&r->transfer);
      }
      break;
    }
    case Kind::UsbDevice:
      static_cast<UsbDevice*>(o)->iface = nullptr;
      break;
    case Kind::Driver:
      if (S().driver == o) S().driver = nullptr;
      break;
    default:
      break;
  }
  // The handle is still live in this callback, but a memory object's buffer is already freed and
  // its pointer null.
  if (o->destroy != nullptr) o->destroy(o);
  Bury(o);
}

// Whether the bus may still complete something into a deleted object. A pipe counts what it has
// on the bus (requests, reads, orphaned ones too, a reader's reset, synchronous transfers); its
// reader outlives its deletion only while that reset is out.
bool InFlight(const Obj* o) {
  switch (o->kind) {
    case Kind::Request:
      return static_cast<const Request*>(o)->state == RequestState::Pending;
    case Kind::Pipe:
      return static_cast<const Pipe*>(o)->outstanding != 0;
    default:
      return false;
  }
}

// Whether a live object still names a shell, so that it may not go yet: a live interface lists a
// pipe deleted on its own, a live USB device its interface, a live pipe or USB device names its
// USB device or device.
bool Reachable(const Obj* o) {
  const State& s = S();
  switch (o->kind) {
    case Kind::Pipe:
      return s.live.Has(o->parent);
    case Kind::Interface:
      // The parent may itself have been freed, so it is followed only after the live set has
      // confirmed its address.
      return s.live.Has(o->parent) && o->parent->kind == Kind::UsbDevice &&
             static_cast<const UsbDevice*>(o->parent)->iface == o;
    case Kind::Device:
      // The counts cover the whole framework and not this one device. Any live pipe or USB device
      // thus keeps all device shells, which can hold one longer than needed but not free it too
      // early.
      return s.live_kind[static_cast<int>(Kind::UsbDevice)] != 0 || s.live_kind[static_cast<int>(Kind::Pipe)] != 0;
    case Kind::UsbDevice:
      return s.live_kind[static_cast<int>(Kind::Pipe)] != 0;
    default:
      return false;
  }
}

// The oldest shells beyond the last kShellsKept go (now, or once kShellsSlack more have come), so
// that loads, unloads and power cycles without end hold no growing memory, but only while the bus
// has nothing to complete into any shell and no live object names them. An older handle is still
// refused, as not a framework object (unless its address serves a new one).
void TrimShells(bool now) {
  State& s = S();
  if (s.buried.size() <= kShellsKept || (!now && s.buried.size() < s.trim_at)) return;
  // If kShellsKept were 100 and kShellsSlack 20, the first trim would come at 120 shells. Should a
  // transfer be in flight, this leaves the next try for 140, so that the list isn't scanned again
  // at each burial until then. After a trim down to 100, the last line sets it back to 120.
  s.trim_at = s.buried.size() + kShellsSlack;
  for (const Obj* o : s.buried)
    if (InFlight(o)) return;
  const std::size_t oldest = s.buried.size() - kShellsKept;
  std::deque<Obj*> kept;
  for (std::size_t i = 0; i < s.buried.size(); ++i) {
    Obj* o = s.buried[i];
    // A shell still named by a live object keeps its place at the front and is looked at again by
    // the next trim, so more than kShellsKept may remain.
    if (i < oldest && !Reachable(o)) {
      // The address leaves the dead set before the memory is freed, as a new object may be given
      // the same address and would otherwise be in both sets.
      s.dead.Erase(o);
      delete o;
    } else {
      kept.push_back(o);
    }
  }
  s.buried.swap(kept);
  s.trim_at = s.buried.size() + kShellsSlack;
}

// Every shell goes once nothing on the bus can still complete into one (a reset framework).
void ReclaimShells() {
  // All or nothing: a single transfer in flight leaves every shell in place and listed, for a
  // later trim or reset to take.
  State& s = S();
  for (const Obj* o : s.buried)
    if (InFlight(o)) return;
  for (Obj* o : s.buried) delete o;
  s.buried.clear();
  s.dead.Clear();
  s.trim_at = kShellsKept + kShellsSlack;
}

// Unlinks the object from its parent first, so that deleting the parent later doesn't come upon it
// a second time.
void DeleteObject(Obj* o) {
  if (o->parent != nullptr) {
    auto& siblings = o->parent->children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), o), siblings.end());
  }
  DeleteTree(o);
}

// Only pipes serve as I/O targets here, so any other object passed as a target is reported as a
// wrong handle.
Pipe* PipeOfTarget(WDFIOTARGET target, const char* call) { return As<Pipe>(target, Kind::Pipe, call); }

// Asks for everything the pipe has on the bus to end: its reader's reads and restart reset, its
// sent requests and synchronous transfers. Each completes STATUS_CANCELLED, later, unless the
// device finished it first.
void CancelPipeIo(Pipe* pipe) {
  plat::usb::Device* bus = Bus(pipe);
  if (bus == nullptr) return;
  if (Reader* r = pipe->reader) {
    for (ReadSlot* s : r->slots)
      if (s->pending) bus->Cancel(&s->transfer);
    if (r->reset_pending) bus->Cancel(&r->reset);
  }
  // The walks go over copies because completions take their entries out of the pipe's own lists.
  const std::vector<Request*> sent = pipe->sent;
  for (Request* req : sent) bus->Cancel(&req->transfer);
  const std::vector<plat::usb::Transfer*> sync = pipe->sync;
  for (plat::usb::Transfer* t : sync) bus->Cancel(t);
}

}  // namespace

// ---- objects -----------------------------------------------------------------------------------

VOID WdfObjectDelete(WDFOBJECT Object) {
  // Takes a handle of any kind, which is why it checks the sets itself and doesn't use Find, which
  // expects one kind.
  Obj* o = static_cast<Obj*>(Object);
  if (o == nullptr || !S().live.Has(o)) {
    plat::verifier::Fail(S().dead.Has(o) ? kRuleDeleted : kRuleBadHandle, "WdfObjectDelete",
                         "object already deleted or not a framework object");
    return;
  }
  DeleteObject(o);
}

// ---- driver ------------------------------------------------------------------------------------

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT, PCUNICODE_STRING, PWDF_OBJECT_ATTRIBUTES DriverAttributes,
                         PWDF_DRIVER_CONFIG DriverConfig, WDFDRIVER* Driver) {
  // One driver at a time: the slot is freed again by deleting the driver or by ResetFramework.
  if (S().driver != nullptr) return STATUS_INVALID_DEVICE_STATE;
  if (DriverConfig == nullptr) return STATUS_INVALID_PARAMETER;
  TrimShells(true);
  // The leading colons are needed because the parameter Driver hides the type of the same name;
  // the functions below do the same with their own parameters.
  auto* d = Create<::Driver>(nullptr, DriverAttributes);
  d->parent = nullptr;
  S().driver = d;
  if (Driver != nullptr) *Driver = reinterpret_cast<WDFDRIVER>(d);
  return STATUS_SUCCESS;
}

WDFDRIVER WdfGetDriver(VOID) { return reinterpret_cast<WDFDRIVER>(S().driver); }

VOID WdfDriverMiniportUnload(WDFDRIVER Driver) {
  // Takes down the whole tree: devices, USB devices, interfaces and pipes, and the requests and
  // memory that were parented to the driver by default.
  auto* d = As<::Driver>(Driver, Kind::Driver, "WdfDriverMiniportUnload");
  if (d != nullptr) DeleteObject(d);
}

NTSTATUS WdfDeviceMiniportCreate(WDFDRIVER Driver, PWDF_OBJECT_ATTRIBUTES Attributes, PDEVICE_OBJECT DeviceObject,
                                 PDEVICE_OBJECT AttachedDeviceObject, PDEVICE_OBJECT Pdo, WDFDEVICE* Device) {
  auto* d = As<::Driver>(Driver, Kind::Driver, "WdfDeviceMiniportCreate");
  if (d == nullptr || Device == nullptr) return STATUS_INVALID_PARAMETER;
  plat::usb::Device* bus = nullptr;
  // The first of the three objects that has a simulated device bound to it wins, with Pdo tried
  // first. If none has one, the call fails before a framework object is made.
  for (PDEVICE_OBJECT o : {Pdo, AttachedDeviceObject, DeviceObject}) {
    if (bus == nullptr && o != nullptr) bus = plat::usb::Find(o);
  }
  if (bus == nullptr) return STATUS_NO_SUCH_DEVICE;
  auto* dev = Create<::Device>(d, Attributes);
  dev->bus = bus;
  *Device = reinterpret_cast<WDFDEVICE>(dev);
  return STATUS_SUCCESS;
}

// ---- memory ------------------------------------------------------------------------------------

NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES Attributes, POOL_TYPE PoolType, ULONG PoolTag, SIZE_T BufferSize,
                         WDFMEMORY* Memory, PVOID* Buffer) {
  if (Memory == nullptr || BufferSize == 0) return STATUS_INVALID_PARAMETER;
  *Memory = nullptr;
  if (PoolTag == 0) PoolTag = Tag("FxDr");
  // Allocated before the object is created, so a failure leaves nothing to undo. The tag is stored
  // with the object because DeleteTree has to free the buffer under the same one.
  auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(PoolType, BufferSize, PoolTag));
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  auto* m = Create<::Memory>(DefaultParent(), Attributes);
  m->buffer = buffer;
  m->size = BufferSize;
  m->tag = PoolTag;
  *Memory = reinterpret_cast<WDFMEMORY>(m);
  if (Buffer != nullptr) *Buffer = buffer;
  return STATUS_SUCCESS;
}

PVOID WdfMemoryGetBuffer(WDFMEMORY Memory, SIZE_T* BufferSize) {
  auto* m = As<::Memory>(Memory, Kind::Memory, "WdfMemoryGetBuffer");
  if (m == nullptr) return nullptr;
  if (BufferSize != nullptr) *BufferSize = m->size;
  return m->buffer;
}

// ---- USB target device -------------------------------------------------------------------------

NTSTATUS WdfUsbTargetDeviceCreate(WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES Attributes, WDFUSBDEVICE* UsbDevice) {
  auto* dev = As<::Device>(Device, Kind::Device, "WdfUsbTargetDeviceCreate");
  if (dev == nullptr || UsbDevice == nullptr) return STATUS_INVALID_PARAMETER;
  auto* u = Create<::UsbDevice>(dev, Attributes);
  u->device = dev;
  // Read once and kept; later queries for the descriptor are answered from this copy.
  dev->bus->GetDeviceDescriptor(&u->descriptor);
  *UsbDevice = reinterpret_cast<WDFUSBDEVICE>(u);
  return STATUS_SUCCESS;
}

VOID WdfUsbTargetDeviceGetDeviceDescriptor(WDFUSBDEVICE UsbDevice, PUSB_DEVICE_DESCRIPTOR UsbDeviceDescriptor) {
  auto* u = As<::UsbDevice>(UsbDevice, Kind::UsbDevice, "WdfUsbTargetDeviceGetDeviceDescriptor");
  if (u != nullptr && UsbDeviceDescriptor != nullptr) *UsbDeviceDescriptor = u->descriptor;
}

NTSTATUS WdfUsbTargetDeviceRetrieveConfigDescriptor(WDFUSBDEVICE UsbDevice, PVOID ConfigDescriptor,
                                                    PUSHORT ConfigDescriptorLength) {
  auto* u = As<::UsbDevice>(UsbDevice, Kind::UsbDevice, "WdfUsbTargetDeviceRetrieveConfigDescriptor");
  if (u == nullptr || ConfigDescriptorLength == nullptr) return STATUS_INVALID_PARAMETER;
  // Called without a buffer to learn the full size. If that is 32 and the caller offers 9 bytes,
  // the length is set to 32 and the call fails with STATUS_BUFFER_TOO_SMALL, so that the caller
  // can come back with enough room.
  ULONG total = u->device->bus->GetConfigDescriptor(nullptr, 0);
  if (ConfigDescriptor == nullptr || *ConfigDescriptorLength < total) {
    *ConfigDescriptorLength = static_cast<USHORT>(total);
    // Fault point: a size query that answers success.
    if (ConfigDescriptor == nullptr && plat::faults::Hit("usb.config_size_query")) return STATUS_SUCCESS;
    return STATUS_BUFFER_TOO_SMALL;
  }
  u->device->bus->GetConfigDescriptor(static_cast<PUCHAR>(ConfigDescriptor), total);
  *ConfigDescriptorLength = static_cast<USHORT>(total);
  return STATUS_SUCCESS;
}

NTSTATUS WdfUsbTargetDeviceSelectConfig(WDFUSBDEVICE UsbDevice, PWDF_OBJECT_ATTRIBUTES PipeAttributes,
                                        PWDF_USB_DEVICE_SELECT_CONFIG_PARAMS Params) {
  const char* call = "WdfUsbTargetDeviceSelectConfig";
  auto* u = As<::UsbDevice>(UsbDevice, Kind::UsbDevice, call);
  if (u == nullptr || Params == nullptr || Params->Type != WdfUsbTargetDeviceSelectConfigTypeSingleInterface)
    return STATUS_INVALID_PARAMETER;
  if (!AtPassive(call)) return STATUS_INVALID_DEVICE_STATE;
  plat::usb::Device* bus = u->device->bus;
  // Cleared at the start, so that a failure, or a success that finds no interface, leaves the
  // caller with zero pipes and no handle.
  Params->Types.SingleInterface.NumberConfiguredPipes = 0;
  Params->Types.SingleInterface.ConfiguredUsbInterface = nullptr;

  // The device is configured first, within five seconds. If that fails, the interface and pipes of
  // an earlier selection remain as they were.
  SyncCall sc;
  WDF_USB_CONTROL_SETUP_PACKET setup;
  WDF_USB_CONTROL_SETUP_PACKET_INIT(&setup, BmRequestHostToDevice, BmRequestToDevice, USB_REQUEST_SET_CONFIGURATION, 1, 0);
  std::memcpy(sc.transfer.setup, setup.Generic.Bytes, 8);
  WDF_REQUEST_SEND_OPTIONS options;
  WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
  WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_SEC(5));
  NTSTATUS status = RunSync(bus, nullptr, sc, &options);
  if (!NT_SUCCESS(status)) return status;

  // The pipes of an earlier selection go.
  if (u->iface != nullptr) DeleteObject(u->iface);
  u->iface = nullptr;
  u->num_interfaces = 0;

  std::vector<UCHAR> d(bus->GetConfigDescriptor(nullptr, 0));
  bus->GetConfigDescriptor(d.data(), static_cast<ULONG>(d.size()));
  // Byte 4 is the number of interfaces. A descriptor that is too short or names none ends in
  // success with no pipes.
  if (d.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR) || d[4] == 0) return STATUS_SUCCESS;
  auto* iface = Create<Interface>(u, nullptr);
  bool in_first = false, seen = false;
  // Each descriptor begins with its length and its type. The walk ends at a length below 2, which
  // could not be trusted to move it on, or at one that runs past the end. Lengths of 9, 9, 7 and 7
  // give the offsets 0, 9, 18 and 25, and the walk stops at 32.
  for (std::size_t i = 0; i + 2 <= d.size() && d[i] >= 2 && i + d[i] <= d.size(); i += d[i]) {
    if (d[i + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
      // True for the first interface descriptor only. Endpoints that follow a second one, be it
      // another interface or another setting of the same one, make no pipes.
      in_first = !seen;
      seen = true;
    } else if (d[i + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && in_first && d[i] >= 7) {
      auto* p = Create<Pipe>(iface, PipeAttributes);
      p->usb = u;
      p->info.Size = sizeof(WDF_USB_PIPE_INFORMATION);
      p->info.EndpointAddress = d[i + 2];
      const UCHAR type = d[i + 3] & USB_ENDPOINT_TYPE_MASK;
      p->info.PipeType = type == USB_ENDPOINT_TYPE_BULK        ? WdfUsbPipeTypeBulk
                         : type == USB_ENDPOINT_TYPE_INTERRUPT ? WdfUsbPipeTypeInterrupt
                         : type == USB_ENDPOINT_TYPE_ISOCHRONOUS ? WdfUsbPipeTypeIsochronous
                                                                 : WdfUsbPipeTypeControl;
      // The size is stored low byte first: the bytes 0x00 and 0x02 give 512.
      p->info.MaximumPacketSize = static_cast<ULONG>(d[i + 4] | d[i + 5] << 8);
      p->info.Interval = d[i + 6];
      p->info.MaximumTransferSize = 0x10000;
      // A pipe needs this event before it can be stopped, as WdfIoTargetStop waits on it.
      KeInitializeEvent(&p->idle, NotificationEvent, FALSE);
      iface->pipes.push_back(p);
    }
  }
  // Interfaces were promised but no descriptor for one was found, so the object made ahead of the
  // walk goes again.
  if (!seen) {
    DeleteObject(iface);
    return STATUS_SUCCESS;
  }
  u->iface = iface;
  u->num_interfaces = d[4];
  Params->Types.SingleInterface.NumberConfiguredPipes = static_cast<UCHAR>(iface->pipes.size());
  Params->Types.SingleInterface.ConfiguredUsbInterface = reinterpret_cast<WDFUSBINTERFACE>(iface);
  return STATUS_SUCCESS;
}

UCHAR WdfUsbTargetDeviceGetNumInterfaces(WDFUSBDEVICE UsbDevice) {
  auto* u = As<::UsbDevice>(UsbDevice, Kind::UsbDevice, "WdfUsbTargetDeviceGetNumInterfaces");
  return u == nullptr ? 0 : u->num_interfaces;
}

WDFUSBINTERFACE WdfUsbTargetDeviceGetInterface(WDFUSBDEVICE UsbDevice, UCHAR InterfaceIndex) {
  auto* u = As<::UsbDevice>(UsbDevice, Kind::UsbDevice, "WdfUsbTargetDeviceGetInterface");
  if (u == nullptr || InterfaceIndex != 0) return nullptr;
  return reinterpret_cast<WDFUSBINTERFACE>(u->iface);
}

BYTE WdfUsbInterfaceGetNumConfiguredPipes(WDFUSBINTERFACE UsbInterface) {
  auto* i = As<Interface>(UsbInterface, Kind::Interface, "WdfUsbInterfaceGetNumConfiguredPipes");
  return i == nullptr ? 0 : static_cast<BYTE>(i->pipes.size());
}

WDFUSBPIPE WdfUsbInterfaceGetConfiguredPipe(WDFUSBINTERFACE UsbInterface, UCHAR PipeIndex,
                                            PWDF_USB_PIPE_INFORMATION PipeInfo) {
  auto* i = As<Interface>(UsbInterface, Kind::Interface, "WdfUsbInterfaceGetConfiguredPipe");
  if (i == nullptr || PipeIndex >= i->pipes.size()) return nullptr;
  // The list is not updated when a pipe is deleted on its own, so this pointer may name a shell or
  // freed memory. It must be checked against the sets before it is followed.
  Pipe* p = i->pipes[PipeIndex];
  // A pipe deleted on its own is answered as its handle (refused when used), or not at all once its
  // shell went.
  if (!S().live.Has(p)) return S().dead.Has(p) ? reinterpret_cast<WDFUSBPIPE>(p) : nullptr;
  if (PipeInfo != nullptr) *PipeInfo = p->info;
  return reinterpret_cast<WDFUSBPIPE>(p);
}

VOID WdfUsbTargetPipeGetInformation(WDFUSBPIPE Pipe, PWDF_USB_PIPE_INFORMATION PipeInformation) {
  auto* p = As<::Pipe>(Pipe, Kind::Pipe, "WdfUsbTargetPipeGetInformation");
  if (p != nullptr && PipeInformation != nullptr) *PipeInformation = p->info;
}

WDFIOTARGET WdfUsbTargetPipeGetIoTarget(WDFUSBPIPE Pipe) {
  auto* p = As<::Pipe>(Pipe, Kind::Pipe, "WdfUsbTargetPipeGetIoTarget");
  return reinterpret_cast<WDFIOTARGET>(p);
}

VOID WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(WDFUSBPIPE Pipe) {
  auto* p = As<::Pipe>(Pipe, Kind::Pipe, "WdfUsbTargetPipeSetNoMaximumPacketSizeCheck");
  // Read when a continuous reader is configured, so it has to be set before that.
  if (p != nullptr) p->no_mps_check = true;
}

// ---- continuous reader -------------------------------------------------------------------------

NTSTATUS WdfUsbTargetPipeConfigContinuousReader(WDFUSBPIPE Pipe, PWDF_USB_CONTINUOUS_READER_CONFIG Config) {
  const char* call = "WdfUsbTargetPipeConfigContinuousReader";
  auto* p = As<::Pipe>(Pipe, Kind::Pipe, call);
  if (p == nullptr || Config == nullptr || Config->TransferLength == 0) return STATUS_INVALID_PARAMETER;
  if (p->state == TargetState::Started) {
    plat::verifier::Fail(kRuleReaderStarted, call, "continuous reader configured on a started I/O target");
    return STATUS_INVALID_DEVICE_STATE;
  }
  // A pipe takes one reader and keeps it until the pipe is deleted; stopping the target doesn't
  // remove it.
  if (p->reader != nullptr) return STATUS_INVALID_DEVICE_STATE;
  if (!USB_ENDPOINT_DIRECTION_IN(p->info.EndpointAddress)) return STATUS_INVALID_DEVICE_REQUEST;
  // With packets of 512 bytes, a length of 1024 is accepted and 1000 is refused, unless the check
  // was turned off for this pipe.
  if (!p->no_mps_check && p->info.MaximumPacketSize != 0 && Config->TransferLength % p->info.MaximumPacketSize != 0)
    return STATUS_INVALID_BUFFER_SIZE;
  auto* r = new Reader;
  r->config = *Config;
  const int reads = Config->NumPendingReads == 0 ? WDF_USB_CONTINUOUS_READER_DEFAULT_READS : Config->NumPendingReads;
  const SIZE_T size = Config->HeaderLength + Config->TransferLength + Config->TrailerLength;
  for (int i = 0; i < reads; ++i) {
    auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, size, kReaderTag));
    if (buffer == nullptr) {
      // None of these slots has been on the bus yet, so they can be freed directly.
      for (ReadSlot* s : r->slots) FreeSlot(s);
      delete r;
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* slot = new ReadSlot;
    slot->pipe = p;
    // Made without a parent, so that the tree's deletion doesn't reach it and FreeSlot remains its
    // one owner.
    slot->memory = Create<::Memory>(nullptr, nullptr);
    slot->memory->buffer = buffer;
    slot->memory->size = size;
    slot->memory->tag = kReaderTag;
    r->slots.push_back(slot);
  }
  // Attached only once every buffer exists. No read goes out before WdfIoTargetStart.
  p->reader = r;
  return STATUS_SUCCESS;
}

NTSTATUS WdfIoTargetStart(WDFIOTARGET IoTarget) {
  Pipe* p = PipeOfTarget(IoTarget, "WdfIoTargetStart");
  if (p == nullptr) return STATUS_INVALID_PARAMETER;
  if (p->state == TargetState::Started) return STATUS_SUCCESS;
  p->state = TargetState::Started;
  if (Reader* r = p->reader) {
    r->active = true;
    r->restarting = false;
    // A stop that left its I/O pending may have reads still on the bus. Their slots are passed
    // over, because a transfer must not be submitted twice; ReadDone submits them again when they
    // succeed.
    for (ReadSlot* s : r->slots)
      if (!s->pending) SubmitRead(s);
  }
  return STATUS_SUCCESS;
}

VOID WdfIoTargetStop(WDFIOTARGET IoTarget, WDF_IO_TARGET_SENT_IO_ACTION Action) {
  Pipe* p = PipeOfTarget(IoTarget, "WdfIoTargetStop");
  if (p == nullptr) return;
  // The state and the reader's flags change before anything is cancelled, so that a read coming
  // back finds the reader stopped and isn't submitted again.
  p->state = TargetState::Stopped;
  if (Reader* r = p->reader) {
    r->active = false;
    r->restarting = false;
  }
  if (Action == WdfIoTargetLeaveSentIoPending) return;
  if (Action == WdfIoTargetCancelSentIo) CancelPipeIo(p);
  // Waiting is not possible above PASSIVE_LEVEL, so there the call returns with transfers possibly
  // still out.
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return;
  // The waiter is counted first, because NotePipeIdle signals only when somebody waits. The count
  // is read again after each wake, since a request sent with the ignore-state option may have
  // raised it once more.
  while (p->outstanding > 0) {
    ++p->stop_waiters;
    KeClearEvent(&p->idle);
    KeWaitForSingleObject(&p->idle, Executive, KernelMode, FALSE, nullptr);
    --p->stop_waiters;
  }
}

// ---- pipe I/O ----------------------------------------------------------------------------------

static NTSTATUS PipeSync(WDFUSBPIPE Pipe, PWDF_REQUEST_SEND_OPTIONS RequestOptions, PWDF_MEMORY_DESCRIPTOR MemoryDescriptor,
                         PULONG Bytes, bool write, const char* call) {
  // Cleared before the checks, so that each early return reports zero bytes.
  if (Bytes != nullptr) *Bytes = 0;
  auto* p = As<::Pipe>(Pipe, Kind::Pipe, call);
  if (p == nullptr) return STATUS_INVALID_PARAMETER;
  if (!AtPassive(call)) return STATUS_INVALID_DEVICE_STATE;
  if (USB_ENDPOINT_DIRECTION_IN(p->info.EndpointAddress) == write) return STATUS_INVALID_DEVICE_REQUEST;
  bool ignore_state = RequestOptions != nullptr && (RequestOptions->Flags & WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE) != 0;
  // A target that was never started passes; only a stopped one needs the ignore-state option.
  if (p->state == TargetState::Stopped && !ignore_state) return STATUS_INVALID_DEVICE_STATE;
  SyncCall sc;
  if (!DescribeBuffer(MemoryDescriptor, &sc.transfer.buffer, &sc.transfer.length, call)) return STATUS_INVALID_PARAMETER;
  sc.transfer.endpoint = p->info.EndpointAddress;
  NTSTATUS status = RunSync(Bus(p), p, sc, RequestOptions);
  if (Bytes != nullptr) *Bytes = sc.transfer.actual;
  return status;
}

NTSTATUS WdfUsbTargetPipeWriteSynchronously(WDFUSBPIPE Pipe, WDFREQUEST, PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                            PWDF_MEMORY_DESCRIPTOR MemoryDescriptor, PULONG BytesWritten) {
  return PipeSync(Pipe, RequestOptions, MemoryDescriptor, BytesWritten, true, "WdfUsbTargetPipeWriteSynchronously");
}

NTSTATUS WdfUsbTargetPipeReadSynchronously(WDFUSBPIPE Pipe, WDFREQUEST, PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                           PWDF_MEMORY_DESCRIPTOR MemoryDescriptor, PULONG BytesRead) {
  return PipeSync(Pipe, RequestOptions, MemoryDescriptor, BytesRead, false, "WdfUsbTargetPipeReadSynchronously");
}

NTSTATUS WdfUsbTargetPipeResetSynchronously(WDFUSBPIPE Pipe, WDFREQUEST, PWDF_REQUEST_SEND_OPTIONS RequestOptions) {
  const char* call = "WdfUsbTargetPipeResetSynchronously";
  auto* p = As<::Pipe>(Pipe, Kind::Pipe, call);
  if (p == nullptr) return STATUS_INVALID_PARAMETER;
  if (!AtPassive(call)) return STATUS_INVALID_DEVICE_STATE;
  // The caller stops the target and has nothing out before a reset; what is still out (or left
  // pending by the stop) is cancelled by it.
  if (p->state != TargetState::Stopped && p->outstanding > 0)
    plat::verifier::Fail(kRuleResetStarted, call,
                         "pipe reset on a started I/O target with " + std::to_string(p->outstanding) +
                             " transfer(s) out (stop the target first)");
  // A reset with transfers out is reported but still goes ahead. The cancelled transfers are not
  // waited for here; they complete in their own time.
  CancelPipeIo(p);
  SyncCall sc;
  WDF_USB_CONTROL_SETUP_PACKET setup;
  WDF_USB_CONTROL_SETUP_PACKET_INIT(&setup, BmRequestHostToDevice, BmRequestToEndpoint, USB_REQUEST_CLEAR_FEATURE,
                                    USB_FEATURE_ENDPOINT_STALL, p->info.EndpointAddress);
  std::memcpy(sc.transfer.setup, setup.Generic.Bytes, 8);
  // The null pipe keeps this control transfer out of the pipe's count and lists.
  return RunSync(Bus(p), nullptr, sc, RequestOptions);
}

static NTSTATUS FormatPipe(WDFUSBPIPE Pipe, WDFREQUEST Request, WDFMEMORY Mem, PWDFMEMORY_OFFSET Offset, bool write,
                           const char* call) {
  // Records what to transfer and touches neither the bus nor the data. Plain pointers are stored,
  // so WdfRequestSend checks the target against the pipe and looks the memory up again.
  auto* p = As<::Pipe>(Pipe, Kind::Pipe, call);
  auto* req = As<::Request>(Request, Kind::Request, call);
  if (p == nullptr || req == nullptr) return STATUS_INVALID_PARAMETER;
  if (req->state == RequestState::Pending) return STATUS_INVALID_DEVICE_STATE;
  if (USB_ENDPOINT_DIRECTION_IN(p->info.EndpointAddress) == write) return STATUS_INVALID_DEVICE_REQUEST;
  auto* m = As<::Memory>(Mem, Kind::Memory, call);
  if (m == nullptr) return STATUS_INVALID_PARAMETER;
  SIZE_T off = 0, len = m->size;
  if (Offset != nullptr) {
    off = Offset->BufferOffset;
    len = Offset->BufferLength;
  }
  // The same overflow-proof test as in DescribeBuffer. An offset equal to the size passes with a
  // length of zero.
  if (off > m->size || len > m->size - off) return STATUS_INVALID_BUFFER_SIZE;
  req->pipe = p;
  req->memory = m;
  req->offset = off;
  req->length = len;
  req->write = write;
  req->state = RequestState::Formatted;
  return STATUS_SUCCESS;
}

NTSTATUS WdfUsbTargetPipeFormatRequestForWrite(WDFUSBPIPE Pipe, WDFREQUEST Request, WDFMEMORY WriteMemory,
                                               PWDFMEMORY_OFFSET WriteOffset) {
  return FormatPipe(Pipe, Request, WriteMemory, WriteOffset, true, "WdfUsbTargetPipeFormatRequestForWrite");
}

NTSTATUS WdfUsbTargetPipeFormatRequestForRead(WDFUSBPIPE Pipe, WDFREQUEST Request, WDFMEMORY ReadMemory,
                                              PWDFMEMORY_OFFSET ReadOffset) {
  return FormatPipe(Pipe, Request, ReadMemory, ReadOffset, false, "WdfUsbTargetPipeFormatRequestForRead");
}

// ---- requests ----------------------------------------------------------------------------------

NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES RequestAttributes, WDFIOTARGET, WDFREQUEST* Request) {
  if (Request == nullptr) return STATUS_INVALID_PARAMETER;
  *Request = reinterpret_cast<WDFREQUEST>(Create<::Request>(DefaultParent(), RequestAttributes));
  return STATUS_SUCCESS;
}

VOID WdfRequestSetCompletionRoutine(WDFREQUEST Request, PFN_WDF_REQUEST_COMPLETION_ROUTINE CompletionRoutine,
                                    WDFCONTEXT CompletionContext) {
  auto* req = As<::Request>(Request, Kind::Request, "WdfRequestSetCompletionRoutine");
  if (req == nullptr) return;
  req->routine = CompletionRoutine;
  req->context = CompletionContext;
}

// Queues a formatted request and returns. For a request that wasn't formatted for this target,
// whose memory is gone or whose target is stopped, FALSE comes with the reason in
// WdfRequestGetStatus; on TRUE the outcome arrives through RequestDone.
BOOLEAN WdfRequestSend(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_SEND_OPTIONS Options) {
  const char* call = "WdfRequestSend";
  auto* req = As<::Request>(Request, Kind::Request, call);
  Pipe* p = PipeOfTarget(Target, call);
  if (req == nullptr || p == nullptr) return FALSE;
  if (req->state == RequestState::Pending) {
    plat::verifier::Fail(kRuleSentTwice, call, "request sent again while it is pending");
    return FALSE;
  }
  if (req->state != RequestState::Formatted || req->pipe != p) {
    req->status = STATUS_INVALID_DEVICE_REQUEST;
    return FALSE;
  }
  // The memory may have been deleted after formatting, even freed, so its address is looked up
  // before its buffer is read.
  if (!S().live.Has(req->memory)) {
    plat::verifier::Fail(kRuleDeleted, call, "WDFMEMORY the request was formatted with deleted since");
    req->status = STATUS_INVALID_DEVICE_REQUEST;
    return FALSE;
  }
  bool ignore_state = Options != nullptr && (Options->Flags & WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE) != 0;
  if (p->state == TargetState::Stopped && !ignore_state) {
    req->status = STATUS_INVALID_DEVICE_STATE;
    return FALSE;
  }
  plat::usb::Transfer& t = req->transfer;
  t = plat::usb::Transfer{};
  t.endpoint = p->info.EndpointAddress;
  t.buffer = req->memory->buffer + req->offset;
  t.length = static_cast<ULONG>(req->length);
  t.done = RequestDone;
  t.context = req;
  // The request is Pending, listed and counted before the timer or the bus knows about it, since
  // both lead to code that relies on this.
  req->state = RequestState::Pending;
  req->status = STATUS_PENDING;
  req->timed_out = false;
  p->sent.push_back(req);
  ++p->outstanding;
  if (Options != nullptr && (Options->Flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) != 0 && Options->Timeout != 0) {
    plat::Machine& m = plat::Machine::Current();
    // A negative time-out is relative: -500 at time 1000 is due at 1500. A positive one is an
    // absolute time, and one already past is moved up to now.
    plat::VTime at = Options->Timeout < 0 ? m.Now() - Options->Timeout : std::max<plat::VTime>(m.Now(), Options->Timeout);
    req->timeout_event = m.At(at, "wdf request time-out", [req] {
      // Cleared first, so that RequestDone doesn't cancel an event that has already fired.
      req->timeout_event = 0;
      if (req->state != RequestState::Pending || req->pipe == nullptr || Bus(req->pipe) == nullptr) return;
      // Set before the cancel, because RequestDone uses it to tell a time-out from any other
      // cancellation.
      req->timed_out = true;
      Bus(req->pipe)->Cancel(&req->transfer);
    });
  }
  Bus(p)->Submit(&t);
  return TRUE;
}

NTSTATUS WdfRequestGetStatus(WDFREQUEST Request) {
  auto* req = As<::Request>(Request, Kind::Request, "WdfRequestGetStatus");
  // STATUS_PENDING while the request is on the bus.
  return req == nullptr ? STATUS_INVALID_PARAMETER : req->status;
}

VOID WdfRequestGetCompletionParams(WDFREQUEST Request, PWDF_REQUEST_COMPLETION_PARAMS Params) {
  auto* req = As<::Request>(Request, Kind::Request, "WdfRequestGetCompletionParams");
  if (req == nullptr || Params == nullptr) return;
  *Params = req->params;
}

BOOLEAN WdfRequestCancelSentRequest(WDFREQUEST Request) {
  auto* req = As<::Request>(Request, Kind::Request, "WdfRequestCancelSentRequest");
  if (req == nullptr || req->state != RequestState::Pending || req->pipe == nullptr) return FALSE;
  plat::usb::Device* bus = Bus(req->pipe);
  if (bus == nullptr) return FALSE;
  bus->Cancel(&req->transfer);
  // TRUE means that the cancel was asked for. The request stays Pending until RequestDone runs,
  // and may still complete with success if the device was faster.
  return TRUE;
}

NTSTATUS WdfRequestReuse(WDFREQUEST Request, PWDF_REQUEST_REUSE_PARAMS ReuseParams) {
  const char* call = "WdfRequestReuse";
  auto* req = As<::Request>(Request, Kind::Request, call);
  if (req == nullptr) return STATUS_INVALID_PARAMETER;
  if (req->state == RequestState::Pending) {
    plat::verifier::Fail(kRuleReusePending, call, "request reused while it is pending");
    return STATUS_INVALID_DEVICE_STATE;
  }
  // The pipe, memory and routine are dropped as well, so the driver has to format the request and
  // set its completion routine again before the next send. The parameters of the last completion
  // stay readable.
  req->state = RequestState::Idle;
  req->status = ReuseParams != nullptr ? ReuseParams->Status : STATUS_SUCCESS;
  req->pipe = nullptr;
  req->memory = nullptr;
  req->routine = nullptr;
  req->context = nullptr;
  return STATUS_SUCCESS;
}

// ---- control transfers -------------------------------------------------------------------------

NTSTATUS WdfUsbTargetDeviceSendControlTransferSynchronously(WDFUSBDEVICE UsbDevice, WDFREQUEST Request,
                                                            PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                                            PWDF_USB_CONTROL_SETUP_PACKET SetupPacket,
                                                            PWDF_MEMORY_DESCRIPTOR MemoryDescriptor,
                                                            PULONG BytesTransferred) {
  const char* call = "WdfUsbTargetDeviceSendControlTransferSynchronously";
  if (BytesTransferred != nullptr) *BytesTransferred = 0;
  auto* u = As<::UsbDevice>(UsbDevice, Kind::UsbDevice, call);
  if (u == nullptr || SetupPacket == nullptr) return STATUS_INVALID_PARAMETER;
  if (!AtPassive(call)) return STATUS_INVALID_DEVICE_STATE;
  SyncCall sc;
  if (!DescribeBuffer(MemoryDescriptor, &sc.transfer.buffer, &sc.transfer.length, call)) return STATUS_INVALID_PARAMETER;
  WDF_USB_CONTROL_SETUP_PACKET setup = *SetupPacket;
  // The length always comes from the buffer, whatever the caller put in the packet: an 8-byte
  // buffer sends 8. The change is made in a copy, so the caller's packet stays as it was.
  setup.Packet.wLength = static_cast<USHORT>(sc.transfer.length);
  std::memcpy(sc.transfer.setup, setup.Generic.Bytes, 8);
  ::Request* req = nullptr;
  // The optional request only receives the results. It doesn't carry the transfer, and its
  // completion routine isn't called. It is checked before anything goes on the bus.
  if (Request != WDF_NO_HANDLE) {
    req = As<::Request>(Request, Kind::Request, call);
    if (req == nullptr) return STATUS_INVALID_PARAMETER;
    if (req->state == RequestState::Pending) {
      plat::verifier::Fail(kRuleSentTwice, call, "request sent again while it is pending");
      return STATUS_INVALID_DEVICE_STATE;
    }
  }
  NTSTATUS status = RunSync(u->device->bus, nullptr, sc, RequestOptions);
  if (BytesTransferred != nullptr) *BytesTransferred = sc.transfer.actual;
  if (req != nullptr) {
    req->status = status;
    req->state = RequestState::Completed;
    req->usb_params = WDF_USB_REQUEST_COMPLETION_PARAMS{};
    req->usb_params.UsbdStatus = sc.transfer.usbd_status;
    req->usb_params.Type = WdfUsbRequestTypeDeviceControlTransfer;
    req->params = WDF_REQUEST_COMPLETION_PARAMS{};
    req->params.Size = sizeof(WDF_REQUEST_COMPLETION_PARAMS);
    req->params.Type = WdfRequestTypeUsb;
    req->params.IoStatus.Status = status;
    req->params.IoStatus.Information = sc.transfer.actual;
    req->params.Parameters.Usb.Completion = &req->usb_params;
  }
  return status;
}

// ---- bus bindings ------------------------------------------------------------------------------

namespace plat::usb {

// Ties a device object to a simulated device for WdfDeviceMiniportCreate to find; a null device
// removes the tie. The map doesn't own the devices it names.
VOID Bind(PDEVICE_OBJECT device_object, Device* device) {
  if (device == nullptr)
    S().bindings.erase(device_object);
  else
    S().bindings[device_object] = device;
}

Device* Find(PDEVICE_OBJECT device_object) {
  auto it = S().bindings.find(device_object);
  return it == S().bindings.end() ? nullptr : it->second;
}

VOID ResetFramework() {
  // The handles are gathered first because the next loop erases from the set being walked.
  std::vector<Obj*> live;
  S().live.ForEach([&](Obj* o) { live.push_back(o); });
  // Turns each live object into a shell directly. Unlike a deletion, this runs no cleanup or
  // destroy callbacks and cancels nothing on the bus.
  for (Obj* o : live) {
    o->deleted = true;
    S().live.Erase(o);
    S().dead.Insert(o);
    S().buried.push_back(o);
  }
  // Bury, which normally keeps these counters, was not used, so they are cleared by hand.
  std::fill(std::begin(S().live_kind), std::end(S().live_kind), std::size_t{0});
  S().driver = nullptr;
  S().bindings.clear();
  ReclaimShells();
}

std::size_t RetainedShells() { return S().dead.size(); }
std::size_t LiveObjects() { return S().live.size(); }

}  // namespace plat::usb
