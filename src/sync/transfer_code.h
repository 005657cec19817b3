// The transfer code: a vault's salt, its wrapped data key and the sync vault
// key, carried to a second device as one line of text and as a QR picture.
// The code opens nothing by itself; the new device still needs the master
// password, and with it gets the same data key.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "vault/records.h"

namespace qm {

inline constexpr std::string_view kPairCodePrefix = "quelmora://pair/";
inline constexpr int kPairCodeVersion = 1;

// QR picture: a quiet zone of 4 modules, at least 240 pixels a side.
inline constexpr int kQrQuietZone = 4;
inline constexpr int kQrMinPixels = 240;
inline constexpr std::string_view kQrLight = "#63e6be";
inline constexpr std::string_view kQrDark = "#0d1116";

// "quelmora://pair/" + URL-safe base64 (no padding) of the compact payload
// {"c": wrapped key ciphertext, "k": sync vault key or "", "n": wrapped key
// nonce, "s": salt, "v": 1}. The vault key is read from the sync state file
// as plain JSON, so a file the strict reader refuses still gives its key.
std::string make_pair_code(const Vault& vault, const std::filesystem::path& vault_path);

// What a device is set up from.
struct PairCodeKeys {
    std::string salt_b64;
    WrappedDek wrapped_dek;
    std::string vault_key;  // "" when the code carries none
};

// The checks of a set-up that need no lock, in order: an empty code
// ("вставьте код переноса"), a short password ("пароль короче 8 символов"),
// the prefix (dropped when present exactly), white space anywhere, the
// base64 and the JSON ("некорректный код: {decoder's or reader's message}"),
// and the three key fields ("в коде не хватает данных").
Result<PairCodeKeys> read_pair_code(std::string_view code, std::string_view password);

// The code as a QR symbol (level M, smallest version, modes chosen
// automatically) drawn as an SVG document; "qr: data too long" when no
// version holds it.
Result<std::string> pair_code_svg(std::string_view code);

}  // namespace qm
