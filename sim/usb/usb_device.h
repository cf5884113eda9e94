// A simulated USB 2.0 high-speed device on its own bus.
//
// UsbDevice implements the bus side the framework talks to (plat::usb::Device): it keeps the
// host's transfers per endpoint, moves them in virtual time and hands their bytes to the chip
// model (a subclass) at the moment the transfer ends on the bus. Standard requests
// (descriptors, SET_CONFIGURATION, CLEAR_FEATURE halt, GET_STATUS) are answered here; vendor
// and class requests go to the model.
//
// Timing: every transfer occupies the bus for an overhead plus its bytes at the bus bandwidth
// (BusTiming, per device); transfers on one device run one after another. IN transfers wait,
// without occupying the bus, until the model has queued data for them (SendIn).
//
// Fault switches (AddFault): STALL, time-out (never answered), error, short answer or delayed
// acceptance, per control request or per endpoint; surprise removal; power loss on suspend.
// Seeded platform fault rules (faults.h) also act on every transfer: point "usb.stall" answers
// STALL, "usb.transfer" an error and "usb.hang" never answers (the transfer waits until it is
// cancelled); the key is the endpoint as "epXX" (hex, "ep00" = control).
// Point "usb.remove" (key: the device's name, e.g. "kv3302") removes the device as a transfer is
// submitted: that transfer and all later ones fail as after SurpriseRemove.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <platform/machine.h>
#include <platform/wdf.h>

namespace kvsim::usb {

using Bytes = std::vector<std::uint8_t>;

struct EndpointConfig {
  std::uint8_t address = 0;      // bit 7 = IN
  std::uint8_t type = USB_ENDPOINT_TYPE_BULK;
  std::uint16_t max_packet = 512;
  std::uint8_t interval = 0;
};

struct SetupPacket {
  std::uint8_t request_type = 0;
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::uint16_t length = 0;
  bool in() const { return (request_type & USB_DIR_IN) != 0; }
  static SetupPacket From(const UCHAR bytes[8]);
};

// Defaults: an effective high-speed bulk rate and the cost of a few microframes per transfer.
struct BusTiming {
  plat::VTime transfer_overhead = 20 * plat::kUs;   // bulk and interrupt transfers
  plat::VTime control_overhead = 250 * plat::kUs;   // setup, data and status stages
  std::uint64_t bytes_per_second = 40'000'000;
  plat::VTime Duration(std::size_t bytes, bool control) const;
};

enum class Fault {
  Stall,    // the endpoint answers STALL (bulk/interrupt endpoints then stay halted)
  Timeout,  // the transfer is never answered (until cancelled)
  Error,    // the device does not respond: STATUS_UNSUCCESSFUL, USBD_STATUS_DEV_NOT_RESPONDING
  Short,    // an IN answer is cut to short_length bytes
  Delay,    // the transfer is accepted `delay` later
};

// Matches transfers on `endpoint` (0 = control; -1 = any) and, for control transfers, the
// request fields that are not -1. The first `skip` matches pass; the next `count` (-1: all)
// get the fault.
struct FaultRule {
  Fault kind = Fault::Stall;
  int endpoint = -1;
  int request_type = -1;
  int request = -1;
  int value = -1;
  int skip = 0;
  int count = 1;
  std::uint32_t short_length = 0;
  plat::VTime delay = 0;
};

enum class ControlAnswer { Ack, Stall, NotHandled };

// A control request that reached the device (its setup stage was taken) and how it was answered.
// A STALL fault counts as reaching the device: it refuses the request after its setup; an
// error or time-out fault does not (the device never answers).
struct ControlRecord {
  plat::VTime time = 0;
  SetupPacket setup;
  ControlAnswer answer = ControlAnswer::Ack;  // Ack or Stall
  bool injected = false;                      // answered by a fault switch, not by the model
};

class UsbDevice : public plat::usb::Device {
 public:
  explicit UsbDevice(std::string name);
  virtual ~UsbDevice();
  UsbDevice(const UsbDevice&) = delete;
  UsbDevice& operator=(const UsbDevice&) = delete;

  // plat::usb::Device
  VOID GetDeviceDescriptor(USB_DEVICE_DESCRIPTOR* descriptor) override;
  ULONG GetConfigDescriptor(PUCHAR buffer, ULONG room) override;
  VOID Submit(plat::usb::Transfer* transfer) override;
  VOID Cancel(plat::usb::Transfer* transfer) override;

  const std::string& name() const { return name_; }

  // Queues one device-to-host transfer on an IN endpoint; it completes the oldest pending read.
  void SendIn(std::uint8_t endpoint, Bytes data);
  std::size_t QueuedIn(std::uint8_t endpoint) const;
  std::size_t PendingReads(std::uint8_t endpoint) const;

  // Fault switches.
  int AddFault(const FaultRule& rule);
  void RemoveFault(int id);
  void ClearFaults();
  // From now on every transfer fails (STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE), also
  // those pending now.
  void SurpriseRemove();
  bool removed() const { return removed_; }
  // Bus suspend and resume. With power loss on, resume brings the device back in its boot
  // state (unconfigured, endpoints cleared, OnPowerLoss).
  void set_power_loss_on_suspend(bool on) { power_loss_on_suspend_ = on; }
  void Suspend();
  void Resume();
  bool suspended() const { return suspended_; }

  // Configuration faults: the number of interfaces the configuration reports (-1: the model's)
  // and at most this many endpoints in it (-1: all).
  int interfaces_override = -1;
  int endpoint_limit = -1;

  BusTiming& timing() { return timing_; }
  std::uint8_t configuration() const { return configuration_; }
  bool halted(std::uint8_t endpoint) const;

  struct Stats {
    std::uint64_t control = 0, out = 0, in = 0;       // transfers finished on the bus
    std::uint64_t out_bytes = 0, in_bytes = 0;
    std::uint64_t stalls = 0, errors = 0, cancels = 0, set_configuration = 0, clear_halt = 0;
    std::uint64_t out_held = 0;                         // times an OUT transfer waited for room
  };
  const Stats& stats() const { return stats_; }
  // A time-out fault is in force on the bus while a transfer it hung is still out, and until
  // that transfer ends (cancelled by the host), even once its rule is gone: transfers hung
  // now, and the virtual time the last one ended (-1: none yet).
  std::size_t hung_transfers() const { return hung_out_; }
  plat::VTime last_hung_end() const { return last_hung_end_; }
  // Every control request that reached the device, oldest first.
  const std::vector<ControlRecord>& control_log() const { return control_log_; }

 protected:
  virtual USB_DEVICE_DESCRIPTOR DeviceDescriptor() const = 0;
  // The endpoints of the single interface, in the order the pipes are configured.
  virtual std::vector<EndpointConfig> Endpoints() const = 0;
  // bmAttributes of the configuration (other_speed: of the other-speed configuration).
  virtual std::uint8_t ConfigAttributes(bool other_speed) const;
  virtual std::uint8_t NumInterfaces() const { return 1; }
  // Any control request, before the standard handling: Ack (with `in` filled for IN requests,
  // at most setup.length bytes), Stall, or NotHandled for the standard handling.
  virtual ControlAnswer OnControl(const SetupPacket& setup, const Bytes& out, Bytes& in);
  // An OUT transfer taken by the device, when it ends on the bus.
  virtual void OnOut(std::uint8_t endpoint, const Bytes& data);
  // Whether the device has room for an OUT transfer on a bulk endpoint now. While it has not, the
  // endpoint's oldest transfer waits without using the bus (as NAK'd transactions would) until
  // the model calls OutReady.
  virtual bool AcceptsOut(std::uint8_t endpoint) const;
  // Room again on `endpoint`: a transfer held by AcceptsOut goes on the bus.
  void OutReady(std::uint8_t endpoint);
  virtual void OnSetConfiguration(std::uint8_t value);
  // Power came back after a suspend with power loss: return to the boot state.
  virtual void OnPowerLoss();

  Bytes BuildConfigDescriptor(bool other_speed) const;
  void TraceNote(const std::string& text) const;
  // Queues a model event (a reply, a mode switch); events still queued when the device goes
  // away are cancelled.
  plat::EventId Later(plat::VTime delay, const std::string& name, std::function<void()> fn);
  void CancelLater(plat::EventId id);

 private:
  struct Pending;
  struct EndpointState {
    std::vector<Pending*> queue;  // host transfers, oldest first
    std::deque<Bytes> in_data;  // IN: device data waiting for a read
    bool halted = false;
    Pending* in_service = nullptr;  // the transfer on the bus
    std::string event_name;         // of its bus events, made once
  };

  const FaultRule* MatchFault(const plat::usb::Transfer& t, bool control, const SetupPacket* setup, bool only_submit);
  EndpointState& Ep(std::uint8_t address) { return endpoints_[address]; }
  void Pump(std::uint8_t address);
  void Schedule(Pending* p, plat::VTime when);
  void Finish(Pending* p);
  void Complete(Pending* p, NTSTATUS status, USBD_STATUS usbd, ULONG actual);
  void RunControl(Pending* p);
  ControlAnswer StandardControl(const SetupPacket& setup, const Bytes& out, Bytes& in);
  plat::VTime BusSlot(plat::VTime duration);

  std::string name_;
  BusTiming timing_;
  std::map<std::uint8_t, EndpointState> endpoints_;
  std::map<int, FaultRule> faults_;
  std::map<int, int> fault_hits_;
  int next_fault_ = 1;
  bool removed_ = false;
  bool suspended_ = false;
  bool power_loss_on_suspend_ = false;
  std::uint8_t configuration_ = 0;
  plat::VTime bus_free_ = 0;
  Stats stats_;
  std::size_t hung_out_ = 0;
  plat::VTime last_hung_end_ = -1;
  std::vector<ControlRecord> control_log_;
  std::vector<Pending*> all_;  // in submission order
  Bytes out_buffer_;          // reused for the data of OUT transfers
  // Later's events: the callables by slot (id 0: free) and the free slots.
  struct ModelEvent {
    plat::EventId id = 0;
    std::function<void()> fn;
  };
  std::vector<ModelEvent> model_events_;
  std::vector<std::uint32_t> model_free_;
  void ReleaseLater(std::uint32_t slot);
};

}  // namespace kvsim::usb
