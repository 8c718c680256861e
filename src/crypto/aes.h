// Authenticated encryption of byte strings with AES-256-GCM under a nonce derived from the
// plaintext, so that one key and one plaintext always give the same ciphertext.
//
// Layout: nonce (12 bytes: the first 12 bytes of MD5(plaintext)) || ciphertext (n) || tag (16).
// No additional authenticated data. An empty plaintext gives an empty result and back.
// Stateless and safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lib/base/error.h"

namespace tolm::crypto {

inline const base::Error InvalidKeySize = base::Error::sentinel("Invalid key size");
// A ciphertext that does not authenticate under the key (wrong key or altered bytes).
inline const base::Error ErrMessageAuthentication = base::Error::sentinel("cipher: message authentication failed");
// A non-empty ciphertext too short to hold a nonce and a tag.
inline const base::Error ErrCiphertextTooShort = base::Error::sentinel("cipher: ciphertext too short");

inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

// Fails with InvalidKeySize unless `key` is 32 bytes (checked first, also for empty input).
base::Result<std::vector<uint8_t>> EncryptData(std::span<const uint8_t> key, std::span<const uint8_t> plaintext);
// The same bytes as EncryptData, made in `data`'s own buffer (no second buffer of its size): the
// plaintext starts kGcmNonceSize bytes into `data`, room its maker left for the nonce, and `data`
// becomes nonce, ciphertext and tag (capacity for the tag behind the plaintext saves moving it).
// Fails with InvalidKeySize as EncryptData does, and when `data` is shorter than the room; on
// failure the plaintext is where it was.
base::Result<void> EncryptDataAfterNonceRoom(std::span<const uint8_t> key, std::vector<uint8_t>& data);
// The inverse. Fails with InvalidKeySize, ErrCiphertextTooShort or ErrMessageAuthentication;
// never returns plaintext that did not authenticate.
base::Result<std::vector<uint8_t>> DecryptCipherData(std::span<const uint8_t> key, std::span<const uint8_t> data);
// DecryptCipherData of the bytes of `pieces` one after the other, read where they lie: a chunk's
// data shards decrypted without joining them into one buffer first. Pieces may be empty, and the
// nonce and tag may span pieces.
base::Result<std::vector<uint8_t>> DecryptCipherPieces(std::span<const uint8_t> key,
                                                       std::span<const std::span<const uint8_t>> pieces);
// DecryptCipherPieces into `out`, a buffer the caller uses again and again (a new buffer of a
// chunk's size costs the system a page fault per page): the plaintext's length, its bytes at the
// start of `out`. Fails as DecryptCipherPieces does, and with ErrPlaintextPlaceTooSmall when `out`
// is shorter than the plaintext (before decrypting anything); after an authentication failure the
// bytes written to `out` are wiped.
inline const base::Error ErrPlaintextPlaceTooSmall =
    base::Error::sentinel("cipher: the plaintext does not fit its place");
base::Result<size_t> DecryptCipherPiecesInto(std::span<const uint8_t> key,
                                             std::span<const std::span<const uint8_t>> pieces, std::span<uint8_t> out);

}  // namespace tolm::crypto
