// KV3301 firmware download and KV3302/KV3303 microcode upload.
#include "firmware/kyrusb_firmware.h"
#include "usb/kyrusb.h"

namespace {

// Puts code onto the device over USB in two ways; an image that fails kyrusb_img_check is refused
// before any of it is sent. The firmware path alternates message-out announcements with data
// chunks sent through transmit slots, and the descriptor query that decides whether a download is
// needed also judges afterwards whether it took. The microcode path writes by control transfers to
// 16-bit word addresses, then reads back one status byte.
constexpr ULONG kFwChunk = 2048;
// Must stay even: the upload advances its word address by chunk / 2, so an odd chunk before the
// last would misplace all that follows.
constexpr ULONG kUcodeChunk = 4096;
constexpr ULONG kAnnouncementLen = 512;

// Most significant byte first whatever the CPU's order: 5000 (0x1388) is stored as 00 00 13 88.
void kyrusb_put_be32(PUCHAR p, ULONG v) {
  p[0] = static_cast<UCHAR>(v >> 24);
  p[1] = static_cast<UCHAR>(v >> 16);
  p[2] = static_cast<UCHAR>(v >> 8);
  p[3] = static_cast<UCHAR>(v);
}

}  // namespace

// Reads the first 9 bytes of the other-speed configuration descriptor and judges by bmAttributes,
// byte 7. *needed means something only when the call succeeds. Waits for the transfer, so it needs
// PASSIVE_LEVEL.
NTSTATUS kyrusb_firmware_needed(kyrusb_softc* usb, BOOLEAN* needed) {
  *needed = FALSE;
  PUCHAR buffer = static_cast<PUCHAR>(kyrusb_alloc(usb, 9));
  if (buffer == nullptr) return STATUS_UNSUCCESSFUL;
  // The request carries the USBD status back: a STALL is told from a device that does not answer.
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.ParentObject = usb->usb_device;
  WDFREQUEST request = nullptr;
  NTSTATUS status = WdfRequestCreate(&attributes, nullptr, &request);
  if (!NT_SUCCESS(status)) {
    kyrusb_free(buffer);
    return status;
  }
  WDF_USB_CONTROL_SETUP_PACKET setup;
  WDF_USB_CONTROL_SETUP_PACKET_INIT(&setup, BmRequestDeviceToHost, BmRequestToDevice, USB_REQUEST_GET_DESCRIPTOR,
                                    USB_OTHER_SPEED_CONFIGURATION_DESCRIPTOR_TYPE << 8, 0);
  WDF_MEMORY_DESCRIPTOR memory;
  WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&memory, buffer, 9);
  ULONG moved = 0;
  WDF_REQUEST_SEND_OPTIONS options;
  // The time-out is cut to what is left of the current deadline; once that has passed, nothing is
  // sent.
  status = kyrusb_bounded_options(usb, &options)
               ? WdfUsbTargetDeviceSendControlTransferSynchronously(usb->usb_device, request, &options, &setup,
                                                                    &memory, &moved)
               : STATUS_IO_TIMEOUT;
  WDF_REQUEST_COMPLETION_PARAMS params;
  WdfRequestGetCompletionParams(request, &params);
  // Copied out now because the completion data goes away with the request deleted below.
  const USBD_STATUS usbd = params.Parameters.Usb.Completion != nullptr ? params.Parameters.Usb.Completion->UsbdStatus
                                                                        : USBD_STATUS_SUCCESS;
  WdfObjectDelete(request);
  if (NT_SUCCESS(status)) {
    // An answer without bmAttributes says nothing about the device's state.
    if (moved < 8) status = STATUS_UNSUCCESSFUL;
    else *needed = buffer[7] == 0x80 || buffer[7] == 0xC0;
  } else if (usbd == USBD_STATUS_STALL_PID) {
    status = STATUS_SUCCESS;  // the device cannot answer: not needed
  }
  kyrusb_free(buffer);
  return status;
}

NTSTATUS kyrusb_load_firmware(kyrusb_softc* usb) {
  BOOLEAN needed = FALSE;
  NTSTATUS check = kyrusb_firmware_needed(usb, &needed);
  if (!NT_SUCCESS(check)) {
    DbgPrint("%s: fail - firmware test, ret = 0x%x\n", "kyrusb_load_firmware", check);
    return check;
  }
  if (!needed) return STATUS_SUCCESS;
  const ULONG total = KYRUSB_FW_KV3301_LEN;
  if (kyrusb_img_check(kyrusb_fw_kv3301, total, KYRUSB_IMG_MAGIC_FIRMWARE, 0x3301) != 0) {
    DbgPrint("%s: fail - firmware image does not check\n", "kyrusb_load_firmware");
    return STATUS_UNSUCCESSFUL;
  }

  // Without a consumer, kyrusb_reader_complete drops what arrives during the download.
  // kyrusb_start_msgin installs the consumer again.
  usb->msgin_ctx.consumer = nullptr;
  USB_StartMsgInEP(usb);
  usb->fw_loading = 1;
  usb->fw_errors = 0;

  NTSTATUS result = STATUS_SUCCESS;
  ULONG remaining = total;
  ULONG offset = 0;
  while (remaining != 0) {
    ULONG chunk = remaining < kFwChunk ? remaining : kFwChunk;
    // Lowered before the announcement, which tells what is left after this chunk: a total of 5000
    // gives chunks of 2048, 2048 and 904 with 2952, 904 and 0 remaining.
    remaining -= chunk;
    // kyrusb_write_unnumbered frees this buffer whether the write succeeds or fails, so no path
    // here does.
    PUCHAR ann = static_cast<PUCHAR>(kyrusb_alloc(usb, kAnnouncementLen));
    if (ann == nullptr) {
      result = STATUS_UNSUCCESSFUL;
      break;
    }
    kyrusb_put_be32(ann + 0, 0x10);
    kyrusb_put_be32(ann + 4, chunk);
    kyrusb_put_be32(ann + 8, total);
    kyrusb_put_be32(ann + 12, remaining);
    // Announcements carry no command number: byte 8 is part of the image's length.
    result = kyrusb_write_unnumbered(usb, ann, kAnnouncementLen);
    if (!NT_SUCCESS(result)) break;

    kyrusb_tx_slot* slot = kyrusb_idle_slot(usb, 1);
    if (slot == nullptr) {
      result = STATUS_UNSUCCESSFUL;
      break;
    }
    NdisMoveMemory(slot->buffer, kyrusb_fw_kv3301 + offset, chunk);
    slot->write_length = chunk;
    slot->completion = nullptr;
    KeClearEvent(&slot->event);
    kyrusb_slot_set_busy(usb, slot);
    result = USB_StartTxEP(usb, slot);
    // Only STATUS_PENDING means the chunk is on its way; any other success code is turned into a
    // failure.
    if (result != STATUS_PENDING) {
      if (NT_SUCCESS(result)) result = STATUS_UNSUCCESSFUL;
      break;
    }
    result = STATUS_SUCCESS;
    offset += chunk;
  }
  if (NT_SUCCESS(result)) {
    // The chunks were only queued, so errors may still come in; the count is read after half a
    // second.
    NdisMSleep(500000);
    if (usb->fw_errors != 0) result = STATUS_UNSUCCESSFUL;
  }
  // Every exit from the loop passes here, so a failed download also clears the flag and stops the
  // reader.
  usb->fw_loading = 0;
  USB_StopMsgInEP(usb);
  if (NT_SUCCESS(result)) {
    // The device must have left its boot loader; one that refused the image still asks for it.
    BOOLEAN still = FALSE;
    result = kyrusb_firmware_needed(usb, &still);
    if (NT_SUCCESS(result) && still) result = STATUS_UNSUCCESSFUL;
  }
  if (!NT_SUCCESS(result)) DbgPrint("%s: fail - firmware download, ret = 0x%x\n", "kyrusb_load_firmware", result);
  return result;
}

NTSTATUS kyrusb_load_microcode(kyrusb_softc* usb, const UCHAR* image, ULONG length, USHORT first_word) {
  USHORT chip = usb->devid;
  if (kyrusb_img_check(image, length, KYRUSB_IMG_MAGIC_MICROCODE, chip) != 0) {
    DbgPrint("%s: fail - microcode image does not check\n", "kyrusb_load_microcode");
    return STATUS_UNSUCCESSFUL;
  }
  NTSTATUS write_status = STATUS_SUCCESS;
  USHORT address = first_word;
  ULONG remaining = length;
  const UCHAR* data = image;
  while (remaining != 0) {
    ULONG chunk = remaining < kUcodeChunk ? remaining : kUcodeChunk;
    write_status = kyrusb_control_transfer(usb, 0, 2, 0, const_cast<UCHAR*>(data), chunk, 0x30, address, 0);
    if (!NT_SUCCESS(write_status)) break;
    // Addresses count words, not bytes: a full 4096-byte chunk moves the address on by 2048.
    address = static_cast<USHORT>(address + chunk / 2);
    data += chunk;
    remaining -= chunk;
  }

  // The status is read even after a failed chunk, but the upload still fails: with the status
  // read's own error, or else STATUS_UNSUCCESSFUL.
  PUCHAR status_byte = static_cast<PUCHAR>(kyrusb_alloc(usb, 1));
  if (status_byte == nullptr) return STATUS_UNSUCCESSFUL;
  ULONG moved = 0;
  NTSTATUS status = kyrusb_control_transfer(usb, 0, 2, 1, status_byte, 1, 0x31, 0, 0, &moved);
  if (NT_SUCCESS(status)) {
    // Only a whole status byte without the failure bit, after every chunk went out, is success.
    if (moved != 1 || (status_byte[0] & 0x80) != 0 || !NT_SUCCESS(write_status)) status = STATUS_UNSUCCESSFUL;
  }
  kyrusb_free(status_byte);
  if (!NT_SUCCESS(status)) DbgPrint("%s: fail - microcode upload, ret = 0x%x\n", "kyrusb_load_microcode", status);
  return status;
}
