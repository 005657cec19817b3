// Arbitrary text through both base64 decoders: every input gives bytes or an
// error, and whatever decodes encodes back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto r = qm::base64_decode(text)) {
        if (qm::base64_encode(*r) != text) std::abort();
    }
    if (auto r = qm::base64url_decode(text)) {
        if (qm::base64url_encode(*r) != text) std::abort();
    }
    return 0;
}
