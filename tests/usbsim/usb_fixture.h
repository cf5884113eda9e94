// A machine with one simulated USB device bound to a device object, the framework driver, the
// miniport device and the USB target device with its configuration selected.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include <platform/machine.h>
#include <platform/ndis.h>
#include <platform/verifier.h>
#include <platform/wdf.h>

#include "usb/usb_device.h"

namespace kvtest {

class UsbFixture : public ::testing::Test {
 protected:
  // Creates the framework objects for `device` (which the fixture then owns).
  void Attach(std::unique_ptr<kvsim::usb::UsbDevice> device) {
    device_ = std::move(device);
    plat::usb::Bind(&pdo_, device_.get());
    Passive([&] {
      WDF_DRIVER_CONFIG config;
      WDF_DRIVER_CONFIG_INIT(&config, nullptr);
      config.DriverInitFlags = WdfDriverInitNoDispatchOverride;
      ASSERT_EQ(WdfDriverCreate(nullptr, nullptr, WDF_NO_OBJECT_ATTRIBUTES, &config, &driver_), STATUS_SUCCESS);
      ASSERT_EQ(WdfDeviceMiniportCreate(WdfGetDriver(), WDF_NO_OBJECT_ATTRIBUTES, &fdo_, &pdo_, &pdo_, &wdf_device_),
                STATUS_SUCCESS);
      ASSERT_EQ(WdfUsbTargetDeviceCreate(wdf_device_, WDF_NO_OBJECT_ATTRIBUTES, &usb_), STATUS_SUCCESS);
    });
  }

  // Selects the single interface and fetches its pipes; returns the selection's status.
  NTSTATUS SelectConfig() {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    Passive([&] {
      WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
      WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
      status = WdfUsbTargetDeviceSelectConfig(usb_, WDF_NO_OBJECT_ATTRIBUTES, &params);
      iface_ = params.Types.SingleInterface.ConfiguredUsbInterface;
      pipes_.clear();
      if (iface_ != nullptr)
        for (UCHAR i = 0; i < WdfUsbInterfaceGetNumConfiguredPipes(iface_); ++i)
          pipes_.push_back(WdfUsbInterfaceGetConfiguredPipe(iface_, i, nullptr));
    });
    return status;
  }

  void Passive(const std::function<void()>& body) { machine_.RunPassive("test", body); }

  // Synchronous control transfer with a 2 s time-out.
  NTSTATUS Control(UCHAR request_type, UCHAR request, USHORT value, USHORT index, void* data, ULONG length,
                   ULONG* transferred = nullptr) {
    WDF_USB_CONTROL_SETUP_PACKET setup;
    WDF_USB_CONTROL_SETUP_PACKET_INIT(&setup, BmRequestHostToDevice, BmRequestToDevice, request, value, index);
    setup.Packet.bm.Byte = request_type;
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_MS(2000));
    WDF_MEMORY_DESCRIPTOR memory;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&memory, data, length);
    return WdfUsbTargetDeviceSendControlTransferSynchronously(usb_, WDF_NO_HANDLE, &options, &setup,
                                                              length != 0 ? &memory : nullptr, transferred);
  }

  // Synchronous write with a 2 s time-out.
  NTSTATUS Write(WDFUSBPIPE pipe, const std::vector<UCHAR>& bytes, ULONG* written = nullptr) {
    std::vector<UCHAR> copy = bytes;
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_MS(2000));
    WDF_MEMORY_DESCRIPTOR memory;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&memory, copy.data(), static_cast<ULONG>(copy.size()));
    return WdfUsbTargetPipeWriteSynchronously(pipe, WDF_NO_HANDLE, &options, &memory, written);
  }

  void TearDown() override {
    if (WdfGetDriver() != nullptr) Passive([] { WdfDriverMiniportUnload(WdfGetDriver()); });
    machine_.Run();
    // The unload took every framework buffer with it (reader buffers of cancelled reads too).
    for (const plat::mem::Block& b : plat::mem::LiveSinceBaseline()) ADD_FAILURE() << "leaked " << plat::mem::Describe(b);
    plat::usb::Bind(&pdo_, nullptr);
    plat::usb::ResetFramework();
    device_.reset();
  }

  plat::Machine machine_;
  std::unique_ptr<kvsim::usb::UsbDevice> device_;
  DEVICE_OBJECT pdo_{};
  DEVICE_OBJECT fdo_{};
  WDFDRIVER driver_ = nullptr;
  WDFDEVICE wdf_device_ = nullptr;
  WDFUSBDEVICE usb_ = nullptr;
  WDFUSBINTERFACE iface_ = nullptr;
  std::vector<WDFUSBPIPE> pipes_;
};

}  // namespace kvtest
