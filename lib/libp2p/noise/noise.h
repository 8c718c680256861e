// The "/noise" secure channel: a Noise_XX_25519_ChaChaPoly_SHA256 handshake whose second and
// third messages carry the libp2p payload (the identity key and its signature over
// "noise-libp2p-static-key:" followed by the Noise static key, and the stream-muxer extension),
// then length-prefixed transport messages of at most 65535 bytes.
//
// Early muxer negotiation: each side lists its muxers in the extension; the first of the
// initiator's list that the responder also lists is taken, so no multistream round follows.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/libp2p/core/conn.h"
#include "lib/libp2p/noise/cipher.h"
#include "lib/libp2p/noise/payload.h"

namespace p2p::noise {

inline constexpr std::string_view kProtocolId = "/noise";
inline constexpr size_t kMaxMessage = 65535;
inline constexpr size_t kMaxPlaintext = kMaxMessage - 16;

// Our identity: the libp2p public key (protobuf form) and a signer with its private key.
struct LocalIdentity {
  Bytes publicKey;
  std::function<Result<Bytes>(std::span<const uint8_t> data)> sign;
};

// Checks `sig` over `data` with the libp2p public key `publicKey` (protobuf form) and returns
// the peer id (multihash bytes) of that key.
using IdentityVerifier = std::function<Result<Bytes>(std::span<const uint8_t> publicKey,
                                                     std::span<const uint8_t> data,
                                                     std::span<const uint8_t> sig)>;

struct Options {
  LocalIdentity identity;
  IdentityVerifier verify;
  std::vector<std::string> muxers;  // offered in the extension, in order of preference
  std::optional<Bytes> expectedPeer;  // as initiator: the peer id we meant to reach
};

struct Secured {
  std::unique_ptr<Conn> conn;
  Bytes remotePeer;       // multihash bytes
  Bytes remotePublicKey;  // protobuf form
  std::string muxer;      // agreed early, or empty when a multistream round must choose
};

Task<Result<Secured>> secureOutbound(std::unique_ptr<Conn> inner, const Options& opts);
Task<Result<Secured>> secureInbound(std::unique_ptr<Conn> inner, const Options& opts);

// The transport phase over `inner` with the cipher states a handshake ended with (exposed for
// tests, which need fixed keys). Writes of at least 256 KiB are sealed on the crypto pool, and
// several whole messages read at once are opened there; the bytes are those of the one-by-one
// path. Not thread-safe, like every Conn.
std::unique_ptr<Conn> transportConn(std::unique_ptr<Conn> inner, CipherState send, CipherState receive);

}  // namespace p2p::noise
