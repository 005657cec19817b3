// Hostile text as a pasted transfer code and as the text of a QR picture.
// A code reads or is refused with a message, never a crash; what reads
// carries all three key fields; a picture is made or refused as too long.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/unicode.h"
#include "sync/transfer_code.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    auto keys = qm::read_pair_code(text, "correct horse battery");
    if (keys) {
        if (keys->salt_b64.empty() || keys->wrapped_dek.nonce_b64.empty() || keys->wrapped_dek.ciphertext_b64.empty())
            std::abort();
    } else if (keys.error().message.empty()) {
        std::abort();
    }

    const std::string compact = qm::remove_whitespace(text);
    if (qm::remove_whitespace(compact) != compact) std::abort();

    if (size <= 4096) {
        auto svg = qm::pair_code_svg(text);
        if (svg) {
            if (!svg->starts_with("<svg") || !svg->ends_with("</svg>")) std::abort();
        } else if (svg.error().message != "qr: data too long") {
            std::abort();
        }
    }
    return 0;
}
