// Compares the certificate the viewer presented in the DTLS handshake with
// the fingerprints its offer announced. The stack we build on does not.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "peer/sdp.hpp"

namespace tuvra {

// The certificate's fingerprint with a hash named as in SDP ("sha-256"),
// upper-case hex pairs separated by ":".
std::expected<std::string, std::string> certificate_fingerprint(std::string_view pem,
                                                                std::string_view algorithm);

// True only when there is at least one fingerprint and the certificate
// matches every one of them (a bundled offer names one certificate).
std::expected<void, std::string> check_certificate(std::string_view pem,
                                                   const std::vector<sdp::Fingerprint>& fingerprints);

}  // namespace tuvra
