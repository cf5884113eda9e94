// A small device model for framework and bus tests: bulk IN 0x81 and OUT 0x01 (512 bytes),
// interrupt IN 0x82 and bulk OUT 0x02 (64 bytes); vendor IN request 0x10 answers `answer`,
// vendor OUT request 0x11 is taken. Every OUT transfer is recorded.
#pragma once

#include <utility>
#include <vector>

#include "usb/usb_device.h"

namespace kvtest {

class LoopDevice : public kvsim::usb::UsbDevice {
 public:
  LoopDevice() : UsbDevice("loop") {}
  std::vector<std::pair<std::uint8_t, kvsim::usb::Bytes>> outs;
  std::vector<kvsim::usb::Bytes> vendor_outs;
  kvsim::usb::Bytes answer = {1, 2, 3, 4, 5, 6, 7, 8};

 protected:
  USB_DEVICE_DESCRIPTOR DeviceDescriptor() const override {
    USB_DEVICE_DESCRIPTOR d{};
    d.bLength = 18;
    d.bDescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
    d.bcdUSB = 0x0200;
    d.bMaxPacketSize0 = 64;
    d.idVendor = 0x1234;
    d.idProduct = 0x5678;
    d.bNumConfigurations = 1;
    return d;
  }
  std::vector<kvsim::usb::EndpointConfig> Endpoints() const override {
    return {{0x81, USB_ENDPOINT_TYPE_BULK, 512, 0},
            {0x01, USB_ENDPOINT_TYPE_BULK, 512, 0},
            {0x82, USB_ENDPOINT_TYPE_INTERRUPT, 64, 1},
            {0x02, USB_ENDPOINT_TYPE_BULK, 64, 0}};
  }
  kvsim::usb::ControlAnswer OnControl(const kvsim::usb::SetupPacket& s, const kvsim::usb::Bytes& out,
                                      kvsim::usb::Bytes& in) override {
    if (s.request_type == 0xC0 && s.request == 0x10) {
      in = answer;
      return kvsim::usb::ControlAnswer::Ack;
    }
    if (s.request_type == 0x40 && s.request == 0x11) {
      vendor_outs.push_back(out);
      return kvsim::usb::ControlAnswer::Ack;
    }
    return kvsim::usb::ControlAnswer::NotHandled;
  }
  void OnOut(std::uint8_t endpoint, const kvsim::usb::Bytes& data) override { outs.emplace_back(endpoint, data); }
};

}  // namespace kvtest
