// The keys of a capture's own WPA/WPA2-PSK handshake: the PMK from the passphrase and SSID, the
// PTK from the first four-way exchange whose second message's MIC verifies, the group key from
// the third message (WPA2) or the group-key message (WPA).
#pragma once

#include <optional>
#include <string>

#include "capture_file.h"
#include "world/crypto.h"
#include "world/frame.h"

namespace kvsim {

struct CaptureKeys {
  sim::MacAddr bssid;    // the authenticator
  sim::MacAddr station;  // the supplicant
  sim::crypto::Key pairwise;              // the station's side
  std::optional<sim::crypto::Key> group;  // when the capture carries it
  std::size_t handshake_frames = 0;       // EAPOL-Key frames seen
};

// The EAPOL PDU of an unprotected data frame (after its LLC/SNAP header), or nullopt.
std::optional<sim::Bytes> EapolPdu(const sim::Bytes& frame);

// nullopt (and *error set) when no four-way handshake of the capture verifies with the passphrase.
std::optional<CaptureKeys> KeysFromCapture(const CaptureFile& capture, const std::string& ssid,
                                           const std::string& passphrase, std::string* error);

}  // namespace kvsim
