// Base64 as the vault's records use it: the standard alphabet with "=" padding,
// and the URL-safe alphabet without padding for the transfer code. Decoding is
// canonical: wrong padding and non-zero unused bits are refused, with the
// messages a strict decoder gives.
#pragma once

#include "common/bytes.h"
#include "common/result.h"

namespace qm {

// Messages: "Invalid symbol {byte}, offset {index}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {index}.", "Invalid padding".
struct Base64Error {
    std::string message;
    const std::string& display() const { return message; }
    bool operator==(const Base64Error&) const = default;
};

std::string base64_encode(ByteView bytes);
Result<Bytes, Base64Error> base64_decode(std::string_view text);

std::string base64url_encode(ByteView bytes);
Result<Bytes, Base64Error> base64url_decode(std::string_view text);

}  // namespace qm
