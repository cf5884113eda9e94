/*
 * Models a USB device, transfer by transfer, on the simulated machine's virtual time. Submit wraps
 * a host transfer in a Pending record and either fails it by fault, halt or removal, or queues it
 * on its endpoint for Pump. Pump puts one transfer per endpoint on the shared bus, Finish moves
 * the data or runs the control request when its time is up, and Complete hands the result back
 * through the transfer's done callback. Device models plug in through the On... hooks and supply
 * read data with SendIn, which pumps the endpoint again.
 */
#include "usb/usb_device.h"

#include <algorithm>
#include <cstring>

#include <platform/faults.h>

namespace kvsim::usb {

// The 16-bit fields arrive low byte first: b[2]=0x00 and b[3]=0x01 give value 0x0100.
SetupPacket SetupPacket::From(const UCHAR b[8]) {
  SetupPacket s;
  s.request_type = b[0];
  s.request = b[1];
  s.value = static_cast<std::uint16_t>(b[2] | b[3] << 8);
  s.index = static_cast<std::uint16_t>(b[4] | b[5] << 8);
  s.length = static_cast<std::uint16_t>(b[6] | b[7] << 8);
  return s;
}

// Fixed overhead plus the time the bytes take at the bus rate: 512 bytes at 1,000,000 bytes per
// second add 0.000512 s. The product is formed in 64 bits before dividing, and a rate of 0 means
// that only the overhead counts.
plat::VTime BusTiming::Duration(std::size_t bytes, bool control) const {
  plat::VTime t = control ? control_overhead : transfer_overhead;
  if (bytes_per_second != 0) t += static_cast<plat::VTime>((static_cast<std::uint64_t>(bytes) * plat::kSec) / bytes_per_second);
  return t;
}

// The device's record of one submitted transfer. It is reachable from all_, the endpoint's queue
// and the transfer's bus_private, so Complete clears all three when it deletes the record.
struct UsbDevice::Pending {
  plat::usb::Transfer* t = nullptr;
  std::uint8_t endpoint = 0;
  plat::EventId event = 0;  // 0: not on the bus
  bool control = false;
  // A Short rule picked when the transfer went on the bus, by value: the rule itself may be
  // removed before the transfer ends.
  bool in_short = false;
  // Meaningful only while in_short is set.
  std::uint32_t short_length = 0;
  bool never = false;                   // time-out fault: waits for a cancel
  bool hung = false;                    // a time-out fault hung it (counted in hung_out_)
};

UsbDevice::UsbDevice(std::string name) : name_(std::move(name)) {}

// The scheduled events capture this and the Pending pointers, so they must be cancelled before
// both go away. Transfers still waiting are dropped without their done callback. The machine may
// already be gone, hence the Exists checks.
UsbDevice::~UsbDevice() {
  for (Pending* p : all_) {
    if (p->event != 0 && plat::Machine::Exists()) plat::Machine::Current().Cancel(p->event);
    delete p;
  }
  if (plat::Machine::Exists())
    for (const ModelEvent& e : model_events_)
      if (e.id != 0) plat::Machine::Current().Cancel(e.id);
}

// The callable waits in a reused slot; the machine's event holds only the slot's number.
plat::EventId UsbDevice::Later(plat::VTime delay, const std::string& name, std::function<void()> fn) {
  // Freed slots are taken first, so the vector grows only to the largest number of callables
  // waiting at once.
  std::uint32_t slot;
  if (!model_free_.empty()) {
    slot = model_free_.back();
    model_free_.pop_back();
  } else {
    slot = static_cast<std::uint32_t>(model_events_.size());
    model_events_.emplace_back();
  }
  model_events_[slot].fn = std::move(fn);
  const plat::EventId id = plat::Machine::Current().After(delay, name, [this, slot] {
    // The callable is moved out and its slot released before it runs, because it may call Later
    // itself, which can reuse this slot or reallocate the vector.
    std::function<void()> f = std::move(model_events_[slot].fn);
    ReleaseLater(slot);
    f();
  });
  model_events_[slot].id = id;
  return id;
}

// An id of 0 marks the slot as free; the destructor and CancelLater both rely on it.
void UsbDevice::ReleaseLater(std::uint32_t slot) {
  model_events_[slot].id = 0;
  model_events_[slot].fn = nullptr;
  model_free_.push_back(slot);
}

// An id that has already run, or 0, matches no slot, so a late cancel does nothing.
void UsbDevice::CancelLater(plat::EventId id) {
  for (std::uint32_t slot = 0; slot < model_events_.size(); ++slot) {
    if (id == 0 || model_events_[slot].id != id) continue;
    plat::Machine::Current().Cancel(id);
    ReleaseLater(slot);
    return;
  }
}

void UsbDevice::TraceNote(const std::string& text) const {
  if (plat::Machine::Exists()) plat::Machine::Current().TraceNote("usb " + name_ + ": " + text);
}

std::uint8_t UsbDevice::ConfigAttributes(bool) const { return USB_CONFIG_RESERVED_ONE; }
// NotHandled makes RunControl fall back to StandardControl.
ControlAnswer UsbDevice::OnControl(const SetupPacket&, const Bytes&, Bytes&) { return ControlAnswer::NotHandled; }
void UsbDevice::OnOut(std::uint8_t, const Bytes&) {}
// A model that answers false here leaves the OUT transfer queued; it must call OutReady once it
// can take data, or the transfer waits until something else pumps the endpoint.
bool UsbDevice::AcceptsOut(std::uint8_t) const { return true; }

void UsbDevice::OutReady(std::uint8_t endpoint) {
  if (endpoints_.count(endpoint) != 0) Pump(endpoint);
}
void UsbDevice::OnSetConfiguration(std::uint8_t) {}
void UsbDevice::OnPowerLoss() {}

VOID UsbDevice::GetDeviceDescriptor(USB_DEVICE_DESCRIPTOR* descriptor) { *descriptor = DeviceDescriptor(); }

// Built afresh on each call so that endpoint_limit and interfaces_override take effect at once; a
// negative value turns either off. An interface count of 0 leaves only the 9-byte configuration
// header.
Bytes UsbDevice::BuildConfigDescriptor(bool other_speed) const {
  std::vector<EndpointConfig> eps = Endpoints();
  if (endpoint_limit >= 0 && eps.size() > static_cast<std::size_t>(endpoint_limit)) eps.resize(endpoint_limit);
  const std::uint8_t interfaces = interfaces_override >= 0 ? static_cast<std::uint8_t>(interfaces_override) : NumInterfaces();
  Bytes d;
  auto put = [&d](std::initializer_list<int> bytes) {
    for (int b : bytes) d.push_back(static_cast<std::uint8_t>(b));
  };
  put({9, other_speed ? USB_OTHER_SPEED_CONFIGURATION_DESCRIPTOR_TYPE : USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0,
       interfaces, 1, 0, ConfigAttributes(other_speed), 250});
  if (interfaces > 0) {
    put({9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0, static_cast<int>(eps.size()), 0xFF, 0xFF, 0xFF, 0});
    for (const EndpointConfig& e : eps) {
      // At full speed (the other speed of a high-speed device) bulk packets are 64 bytes.
      std::uint16_t mps = other_speed ? std::min<std::uint16_t>(e.max_packet, 64) : e.max_packet;
      put({7, USB_ENDPOINT_DESCRIPTOR_TYPE, e.address, e.type, mps & 0xFF, mps >> 8, e.interval});
    }
  }
  // The total length is known only now and is patched in low byte first. With three endpoints it
  // is 9 + 9 + 3 * 7 = 39, so d[2] is 39 and d[3] is 0.
  d[2] = static_cast<std::uint8_t>(d.size());
  d[3] = static_cast<std::uint8_t>(d.size() >> 8);
  return d;
}

// Returns the full length even when room is smaller or buffer is null, so a caller can ask for the
// size first and fetch the rest later.
ULONG UsbDevice::GetConfigDescriptor(PUCHAR buffer, ULONG room) {
  Bytes d = BuildConfigDescriptor(false);
  if (buffer != nullptr) std::memcpy(buffer, d.data(), std::min<std::size_t>(room, d.size()));
  return static_cast<ULONG>(d.size());
}

bool UsbDevice::halted(std::uint8_t endpoint) const {
  auto it = endpoints_.find(endpoint);
  return it != endpoints_.end() && it->second.halted;
}

std::size_t UsbDevice::QueuedIn(std::uint8_t endpoint) const {
  auto it = endpoints_.find(endpoint);
  return it == endpoints_.end() ? 0 : it->second.in_data.size();
}

// Counts what the endpoint has not completed yet, including the transfer on the bus and those
// waiting to fail or be cancelled.
std::size_t UsbDevice::PendingReads(std::uint8_t endpoint) const {
  auto it = endpoints_.find(endpoint);
  return it == endpoints_.end() ? 0 : it->second.queue.size();
}

// The rule is copied and its hit count starts at 0. Ids are not reused, so an old id cannot remove
// a newer rule.
int UsbDevice::AddFault(const FaultRule& rule) {
  faults_[next_fault_] = rule;
  fault_hits_[next_fault_] = 0;
  return next_fault_++;
}

void UsbDevice::RemoveFault(int id) {
  faults_.erase(id);
  fault_hits_.erase(id);
}

void UsbDevice::ClearFaults() {
  faults_.clear();
  fault_hits_.clear();
}

// only_submit: Stall/Timeout/Error are decided when a transfer is submitted, Short/Delay when
// it goes on the bus (for IN reads: when it is paired with data).
const FaultRule* UsbDevice::MatchFault(const plat::usb::Transfer& t, bool control, const SetupPacket* setup,
                                       bool only_submit) {
  for (auto& [id, rule] : faults_) {
    bool submit_kind = rule.kind == Fault::Stall || rule.kind == Fault::Timeout || rule.kind == Fault::Error;
    if (submit_kind != only_submit) continue;
    // A negative field in a rule matches anything. Control transfers are compared as endpoint 0.
    if (rule.endpoint >= 0 && rule.endpoint != (control ? 0 : t.endpoint)) continue;
    if (control && setup != nullptr) {
      if (rule.request_type >= 0 && rule.request_type != setup->request_type) continue;
      if (rule.request >= 0 && rule.request != setup->request) continue;
      if (rule.value >= 0 && rule.value != setup->value) continue;
    } else if (rule.request_type >= 0 || rule.request >= 0 || rule.value >= 0) {
      // A rule that names a setup field can match control transfers only.
      continue;
    }
    // Hits count matching transfers, including those let through. With skip 2 and count 1, the
    // first two pass, the third is faulted and later ones pass again; a negative count never runs
    // out. The walk ends at the rule that applies, so rules after it do not count this transfer.
    int& hits = fault_hits_[id];
    ++hits;
    if (hits <= rule.skip) continue;
    if (rule.count >= 0 && hits > rule.skip + rule.count) continue;
    return &rule;
  }
  return nullptr;
}

// All endpoints share one bus, so a transfer starts when the previous one ends. If the bus is free
// at 100 and it is now 40, a duration of 10 ends at 110; at time 500 the same transfer would end
// at 510.
plat::VTime UsbDevice::BusSlot(plat::VTime duration) {
  plat::VTime now = plat::Machine::Current().Now();
  plat::VTime start = std::max(now, bus_free_);
  bus_free_ = start + duration;
  return bus_free_;
}

// Ends a transfer for good. The caller must not touch p afterwards, and an event that calls this
// sets p->event to 0 first, so that only an event still to come is cancelled here.
void UsbDevice::Complete(Pending* p, NTSTATUS status, USBD_STATUS usbd, ULONG actual) {
  plat::usb::Transfer* t = p->t;
  if (p->event != 0) plat::Machine::Current().Cancel(p->event);
  EndpointState& ep = Ep(p->endpoint);
  std::erase(ep.queue, p);
  if (ep.in_service == p) ep.in_service = nullptr;
  std::erase(all_, p);
  // Keeps the number of hung transfers and the time the last one ended, whether by cancel or by
  // removal.
  if (p->hung) {
    --hung_out_;
    last_hung_end_ = plat::Machine::Current().Now();
  }
  delete p;
  // A Cancel that comes after completion sees null and returns.
  t->bus_private = nullptr;
  t->status = status;
  t->usbd_status = usbd;
  t->actual = actual;
  if (!NT_SUCCESS(status)) {
    if (usbd == USBD_STATUS_STALL_PID) ++stats_.stalls;
    else if (usbd == USBD_STATUS_CANCELED) ++stats_.cancels;
    else ++stats_.errors;
  }
  // Last, with the record unlinked and the results filled in, because the callback may submit the
  // same transfer again.
  if (t->done != nullptr) t->done(t);
}

VOID UsbDevice::Submit(plat::usb::Transfer* t) {
  // Seeded rule "usb.remove" (key: the device's name): the device leaves the bus as this
  // transfer reaches it, so that it and everything after it fail.
  if (!removed_ && plat::faults::Hit("usb.remove", name_)) SurpriseRemove();
  auto* p = new Pending;
  p->t = t;
  p->control = t->endpoint == 0;
  p->endpoint = t->endpoint;
  t->bus_private = p;
  t->status = STATUS_PENDING;
  t->usbd_status = USBD_STATUS_PENDING;
  t->actual = 0;
  all_.push_back(p);
  EndpointState& ep = Ep(p->endpoint);
  SetupPacket setup = SetupPacket::From(t->setup);
  const std::uint8_t address = p->endpoint;

  // Even on a removed device the failure arrives through an event, so done does not run inside the
  // caller's Submit.
  if (removed_) {
    ep.queue.push_back(p);
    p->event = plat::Machine::Current().After(timing_.transfer_overhead, "usb " + name_ + " gone", [this, p] {
      p->event = 0;
      Complete(p, STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE, 0);
    });
    return;
  }
  // Rules added with AddFault take precedence; the seeded ones are asked only when none of those
  // applies.
  const FaultRule* f = MatchFault(*t, p->control, &setup, true);
  if (f == nullptr) {
    // Seeded platform rules: "usb.stall", "usb.transfer" (error) and "usb.hang" (never
    // answered until cancelled), keyed "epXX".
    static constexpr char kHex[] = "0123456789abcdef";
    // Endpoint 0x81 gives "ep81". The array has no terminator, so the view carries its length.
    const char key_text[4] = {'e', 'p', kHex[address >> 4], kHex[address & 0xF]};
    const std::string_view key(key_text, sizeof key_text);
    static const FaultRule kStall{Fault::Stall}, kError{Fault::Error}, kHang{Fault::Timeout};
    if (plat::faults::Hit("usb.stall", key)) f = &kStall;
    else if (plat::faults::Hit("usb.transfer", key)) f = &kError;
    else if (plat::faults::Hit("usb.hang", key)) f = &kHang;
  }
  if (f != nullptr && f->kind == Fault::Timeout) {
    // With never set and no event, the transfer stays at its place and Pump stops at it, which
    // holds up the later ones until Cancel or SurpriseRemove ends it.
    p->never = true;
    p->hung = true;
    ++hung_out_;
    ep.queue.push_back(p);
    TraceNote("time-out fault on endpoint " + std::to_string(address));
    return;
  }
  // A halted endpoint stalls new transfers until the halt is cleared. Control transfers never set
  // the halt, so the next request on endpoint 0 is still tried.
  if (f != nullptr || (!p->control && ep.halted)) {
    bool stall = f == nullptr || f->kind == Fault::Stall;
    if (stall && !p->control) ep.halted = true;
    ep.queue.push_back(p);
    // The failure takes the overhead time only and reserves no bus slot. The stall flag is
    // captured by value, since the rule may be removed before the event runs.
    p->event = plat::Machine::Current().After(timing_.Duration(0, p->control), "usb " + name_ + " fault", [this, p, stall] {
      p->event = 0;
      if (p->control && stall)
        control_log_.push_back({plat::Machine::Current().Now(), SetupPacket::From(p->t->setup), ControlAnswer::Stall, true});
      Complete(p, STATUS_UNSUCCESSFUL, stall ? USBD_STATUS_STALL_PID : USBD_STATUS_DEV_NOT_RESPONDING, 0);
    });
    return;
  }
  ep.queue.push_back(p);
  Pump(address);
}

void UsbDevice::Schedule(Pending* p, plat::VTime when) {
  // The event name is built once per endpoint and reused for later transfers.
  std::string& name = Ep(p->endpoint).event_name;
  if (name.empty()) name = "usb " + name_ + " ep" + std::to_string(p->endpoint);
  p->event = plat::Machine::Current().At(when, name, [this, p] {
    p->event = 0;
    Finish(p);
  });
}

// Puts the oldest waiting transfer of the endpoint on the bus.
void UsbDevice::Pump(std::uint8_t address) {
  EndpointState& ep = Ep(address);
  // One transfer per endpoint is on the bus at a time; while suspended nothing new starts, and
  // Resume pumps again.
  if (ep.in_service != nullptr || suspended_) return;
  // Transfers already failing or being cancelled are skipped; one that is never answered
  // blocks the endpoint.
  Pending* head = nullptr;
  for (Pending* p : ep.queue) {
    if (p->event != 0) continue;
    if (p->never) return;
    head = p;
    break;
  }
  if (head == nullptr) return;
  bool in = (address & USB_DIR_IN) != 0 && !head->control;
  // A read with no data stays queued, like a device answering NAK, until SendIn brings some.
  if (in && ep.in_data.empty()) return;
  if (!in && !head->control && !AcceptsOut(address)) {
    ++stats_.out_held;
    return;
  }
  // A read takes bus time for the data the device has, not for the size of the host's buffer.
  std::size_t bytes = head->control ? head->t->length : (in ? ep.in_data.front().size() : head->t->length);
  SetupPacket setup = SetupPacket::From(head->t->setup);
  // Asked only once the transfer can really start, so that reads still waiting for data do not use
  // up a rule's hits.
  const FaultRule* f = MatchFault(*head->t, head->control, head->control ? &setup : nullptr, false);
  head->in_short = f != nullptr && f->kind == Fault::Short;
  head->short_length = head->in_short ? f->short_length : 0;
  plat::VTime extra = (f != nullptr && f->kind == Fault::Delay) ? f->delay : 0;
  ep.in_service = head;
  plat::VTime end = BusSlot(timing_.Duration(bytes, head->control));
  // A Delay fault postpones only this transfer's end. The bus is free for other endpoints from the
  // end of the slot, but this endpoint stays in service.
  Schedule(head, end + extra);
}

void UsbDevice::Finish(Pending* p) {
  plat::usb::Transfer* t = p->t;
  // Copied because Complete deletes p and the Pump at the end still needs the address.
  const std::uint8_t address = p->endpoint;
  EndpointState& ep = Ep(address);
  if (p->control) {
    RunControl(p);
    Pump(0);
    return;
  }
  if ((address & USB_DIR_IN) != 0) {
    Bytes data = std::move(ep.in_data.front());
    ep.in_data.pop_front();
    // The cut comes before the size check: 100 bytes shortened to 10 fit a 64-byte buffer and
    // succeed. The bytes cut off are lost.
    if (p->in_short && data.size() > p->short_length) data.resize(p->short_length);
    ++stats_.in;
    // Data larger than the host's buffer fails as babble; nothing is copied and the data is not
    // kept for the next read.
    if (data.size() > t->length) {
      Complete(p, STATUS_UNSUCCESSFUL, USBD_STATUS_BABBLE_DETECTED, 0);
    } else {
      if (!data.empty()) std::memcpy(t->buffer, data.data(), data.size());
      stats_.in_bytes += data.size();
      Complete(p, STATUS_SUCCESS, USBD_STATUS_SUCCESS, static_cast<ULONG>(data.size()));
    }
  } else {
    // The device takes the data, then the host sees the transfer complete.
    Bytes data = std::move(out_buffer_);  // the last OUT transfer's buffer, when free
    data.assign(t->buffer, t->buffer + t->length);
    ++stats_.out;
    stats_.out_bytes += data.size();
    OnOut(address, data);
    Complete(p, STATUS_SUCCESS, USBD_STATUS_SUCCESS, static_cast<ULONG>(data.size()));
    out_buffer_ = std::move(data);
  }
  Pump(address);
}

// Answers requests the model left unhandled. Class and vendor requests stall here, as do standard
// ones not listed.
ControlAnswer UsbDevice::StandardControl(const SetupPacket& s, const Bytes&, Bytes& in) {
  const std::uint8_t type = s.request_type & 0x60;
  if (type != USB_TYPE_STANDARD) return ControlAnswer::Stall;
  switch (s.request) {
    case USB_REQUEST_GET_DESCRIPTOR: {
      // The high byte of value holds the descriptor type: 0x0200 asks for type 2, the
      // configuration.
      const std::uint8_t kind = static_cast<std::uint8_t>(s.value >> 8);
      if (kind == USB_DEVICE_DESCRIPTOR_TYPE) {
        USB_DEVICE_DESCRIPTOR d = DeviceDescriptor();
        in.assign(reinterpret_cast<std::uint8_t*>(&d), reinterpret_cast<std::uint8_t*>(&d) + sizeof d);
      } else if (kind == USB_CONFIGURATION_DESCRIPTOR_TYPE || kind == USB_OTHER_SPEED_CONFIGURATION_DESCRIPTOR_TYPE) {
        in = BuildConfigDescriptor(kind == USB_OTHER_SPEED_CONFIGURATION_DESCRIPTOR_TYPE);
      } else {
        return ControlAnswer::Stall;
      }
      return ControlAnswer::Ack;
    }
    case USB_REQUEST_SET_CONFIGURATION:
      // Only 0 (unconfigured) and 1, the value given in the configuration descriptor, exist.
      if (s.value > 1) return ControlAnswer::Stall;
      configuration_ = static_cast<std::uint8_t>(s.value);
      ++stats_.set_configuration;
      for (auto& [addr, ep] : endpoints_) ep.halted = false;
      OnSetConfiguration(configuration_);
      return ControlAnswer::Ack;
    case USB_REQUEST_CLEAR_FEATURE:
      if ((s.request_type & 0x1F) == USB_RECIP_ENDPOINT && s.value == USB_FEATURE_ENDPOINT_STALL) {
        Ep(static_cast<std::uint8_t>(s.index)).halted = false;
        ++stats_.clear_halt;
        // Transfers queued behind the halt can move again at once.
        Pump(static_cast<std::uint8_t>(s.index));
        return ControlAnswer::Ack;
      }
      return ControlAnswer::Stall;
    case USB_REQUEST_GET_STATUS:
      in = {0, 0};
      // Bit 0 of the first byte reports the endpoint's halt; other recipients get zeros.
      if ((s.request_type & 0x1F) == USB_RECIP_ENDPOINT && halted(static_cast<std::uint8_t>(s.index))) in[0] = 1;
      return ControlAnswer::Ack;
    case USB_REQUEST_GET_CONFIGURATION:
      in = {configuration_};
      return ControlAnswer::Ack;
    default:
      return ControlAnswer::Stall;
  }
}

void UsbDevice::RunControl(Pending* p) {
  plat::usb::Transfer* t = p->t;
  SetupPacket s = SetupPacket::From(t->setup);
  Bytes out;
  if (!s.in() && t->length != 0) out.assign(t->buffer, t->buffer + t->length);
  Bytes in;
  ControlAnswer a = OnControl(s, out, in);
  if (a == ControlAnswer::NotHandled) a = StandardControl(s, out, in);
  ++stats_.control;
  // Logged before completion, so a done callback already finds the entry.
  control_log_.push_back({plat::Machine::Current().Now(), s, a == ControlAnswer::Stall ? ControlAnswer::Stall : ControlAnswer::Ack, false});
  if (a == ControlAnswer::Stall) {
    Complete(p, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0);
    return;
  }
  ULONG actual = 0;
  if (s.in()) {
    // The smallest of the answer, the buffer and the length asked for wins: a 39-byte descriptor
    // requested with length 9 returns its first 9 bytes.
    std::size_t n = std::min<std::size_t>({in.size(), t->length, s.length});
    if (p->in_short) n = std::min<std::size_t>(n, p->short_length);
    if (n != 0) std::memcpy(t->buffer, in.data(), n);
    actual = static_cast<ULONG>(n);
  } else {
    actual = t->length;
  }
  Complete(p, STATUS_SUCCESS, USBD_STATUS_SUCCESS, actual);
}

VOID UsbDevice::Cancel(plat::usb::Transfer* t) {
  auto* p = static_cast<Pending*>(t->bus_private);
  if (p == nullptr) return;
  // The pointer is looked up before it is read, so one that no longer belongs to this device is
  // ignored.
  if (std::find(all_.begin(), all_.end(), p) == all_.end()) return;
  const std::uint8_t address = p->endpoint;
  // Drops the pending bus or fault event so that the transfer cannot also finish normally. Read
  // data is popped only in Finish, so it stays queued for the next read.
  if (p->event != 0) plat::Machine::Current().Cancel(p->event);
  // The completion always comes from a machine event, never from inside the caller.
  p->never = true;
  p->event = plat::Machine::Current().After(0, "usb " + name_ + " cancel", [this, p, address] {
    p->event = 0;
    Complete(p, STATUS_CANCELLED, USBD_STATUS_CANCELED, 0);
    // The cancelled transfer may have been blocking the endpoint, so the next one gets its turn.
    Pump(address);
  });
}

void UsbDevice::SendIn(std::uint8_t endpoint, Bytes data) {
  if (removed_) return;
  // Each call's data answers one read; separate calls are not merged.
  Ep(endpoint).in_data.push_back(std::move(data));
  Pump(endpoint);
}

void UsbDevice::SurpriseRemove() {
  if (removed_) return;
  removed_ = true;
  TraceNote("surprise removal");
  std::vector<Pending*> pending(all_.begin(), all_.end());
  for (Pending* p : pending) {
    // Whatever a transfer was waiting for is replaced by the device-gone failure, including hung
    // ones and those being cancelled.
    if (p->event != 0) plat::Machine::Current().Cancel(p->event);
    p->never = true;
    p->event = plat::Machine::Current().After(timing_.transfer_overhead, "usb " + name_ + " gone", [this, p] {
      p->event = 0;
      Complete(p, STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE, 0);
    });
  }
  for (auto& [addr, ep] : endpoints_) ep.in_data.clear();
}

// Only stops new transfers from starting; one already on the bus still completes.
void UsbDevice::Suspend() {
  suspended_ = true;
  TraceNote("suspend");
}

void UsbDevice::Resume() {
  if (!suspended_) return;
  suspended_ = false;
  TraceNote("resume");
  // With power loss the device comes back unconfigured, without queued read data or halts, and the
  // model is told before transfers restart.
  if (power_loss_on_suspend_) {
    configuration_ = 0;
    for (auto& [addr, ep] : endpoints_) {
      ep.in_data.clear();
      ep.halted = false;
    }
    OnPowerLoss();
  }
  for (auto& [addr, ep] : endpoints_) Pump(addr);
}

}  // namespace kvsim::usb
