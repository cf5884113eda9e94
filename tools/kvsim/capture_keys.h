// The keys of a capture's own WPA/WPA2-PSK handshakes: the PMK from the passphrase and SSID; the
// station and access point of the first four-way exchange whose second message's MIC verifies;
// the PTK of that exchange and of every later one between them; the group key from each third
// message (WPA2) or group-key message (WPA, encrypted with the pairwise key).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "capture_file.h"
#include "world/crypto.h"
#include "world/frame.h"

namespace kvsim {

struct CaptureGroupKey {
  sim::crypto::Key key;
  std::size_t at = 0;  // the record that carried it
};

// One four-way handshake of the capture and the group keys that came under its PTK.
struct CaptureHandshake {
  sim::crypto::Key pairwise;     // the station's side
  std::size_t pairwise_at = 0;   // the record of its second message
  std::vector<CaptureGroupKey> groups;
};

struct CaptureKeys {
  sim::MacAddr bssid;    // the authenticator
  sim::MacAddr station;  // the supplicant
  // Every handshake of that pair that verifies, in capture order (a new one replaces the keys).
  std::vector<CaptureHandshake> handshakes;
  std::size_t handshake_frames = 0;  // EAPOL-Key frames seen
};

// The EAPOL PDU of an unprotected data frame (after its LLC/SNAP header), or nullopt.
std::optional<sim::Bytes> EapolPdu(const sim::Bytes& frame);

// nullopt (and *error set) when no four-way handshake of the capture verifies with the passphrase.
std::optional<CaptureKeys> KeysFromCapture(const CaptureFile& capture, const std::string& ssid,
                                           const std::string& passphrase, std::string* error);

}  // namespace kvsim
