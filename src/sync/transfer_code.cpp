#include "sync/transfer_code.h"

#include <qrcodegen.hpp>

#include <algorithm>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/file.h"
#include "common/json_record.h"
#include "common/unicode.h"
#include "sync/sync_state.h"
#include "vault/keys.h"

namespace qm {

using Json = nlohmann::json;

namespace {

// The sync vault key as the file holds it, read as plain JSON: "" when the
// file is missing or unreadable, is no object, or has no text "vault_key".
std::string stored_vault_key(const std::filesystem::path& vault_path) {
    auto bytes = read_file(sync_state_path(vault_path));
    if (!bytes) return {};
    auto doc = json::read_value(*bytes);
    if (!doc || !doc->is_object()) return {};
    auto it = doc->find("vault_key");
    if (it == doc->end() || !it->is_string()) return {};
    return it->get<std::string>();
}

const std::string* non_empty_text(const Json& doc, std::string_view key) {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
    return &it->get_ref<const std::string&>();
}

}  // namespace

std::string make_pair_code(const Vault& vault, const std::filesystem::path& vault_path) {
    Json payload = Json::object();
    payload["c"] = vault.wrapped_dek.ciphertext_b64;
    payload["k"] = stored_vault_key(vault_path);
    payload["n"] = vault.wrapped_dek.nonce_b64;
    payload["s"] = vault.salt_b64;
    payload["v"] = kPairCodeVersion;
    return std::string(kPairCodePrefix) + base64url_encode(as_bytes(json::compact(payload)));
}

Result<PairCodeKeys> read_pair_code(std::string_view code, std::string_view password) {
    std::string text = trim(code);
    if (text.empty()) return fail("вставьте код переноса");
    // Not trimmed: spaces may be part of the password.
    if (code_point_count(password) < kMinMasterPasswordChars) return fail("пароль короче 8 символов");

    std::string_view rest = text;
    if (rest.starts_with(kPairCodePrefix)) rest.remove_prefix(kPairCodePrefix.size());
    // A code broken over lines or pasted with spaces still reads.
    const std::string compact = remove_whitespace(rest);
    auto bytes = base64url_decode(compact);
    if (!bytes) return fail("некорректный код: " + bytes.error().message);
    auto doc = json::read_value(to_string(*bytes));
    if (!doc) return fail("некорректный код: " + doc.error().message);

    const std::string* s = non_empty_text(*doc, "s");
    const std::string* n = non_empty_text(*doc, "n");
    const std::string* c = non_empty_text(*doc, "c");
    if (!s || !n || !c) return fail("в коде не хватает данных");
    PairCodeKeys keys{*s, WrappedDek{*n, *c}, {}};
    if (auto it = doc->find("k"); it != doc->end() && it->is_string()) keys.vault_key = it->get<std::string>();
    return keys;
}

Result<std::string> pair_code_svg(std::string_view code) {
    using qrcodegen::QrCode;
    using qrcodegen::QrSegment;
    const std::string text(code);
    // makeSegments reads a C string; a text with a NUL byte (never a code)
    // goes whole as bytes instead of being cut there.
    const std::vector<QrSegment> segments =
        text.find('\0') == std::string::npos
            ? QrSegment::makeSegments(text.c_str())
            : std::vector<QrSegment>{QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end()))};
    std::optional<QrCode> qr;
    try {
        // Level M exactly: encodeText would raise the level where the
        // symbol has room for it.
        qr.emplace(QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, QrCode::MIN_VERSION, QrCode::MAX_VERSION,
                                          -1, false));
    } catch (const qrcodegen::data_too_long&) {
        return fail("qr: data too long");
    }

    const int n = qr->getSize();
    const int modules = n + 2 * kQrQuietZone;
    const int w = std::max(1, (kQrMinPixels + modules - 1) / modules);
    const std::string side = std::to_string(modules * w);
    const std::string ws = std::to_string(w);

    std::string svg;
    svg.reserve(static_cast<std::size_t>(n) * n * 12 + 400);
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + side + "\" height=\"" + side +
           "\" viewBox=\"0 0 " + side + " " + side + "\" shape-rendering=\"crispEdges\">";
    svg += "<rect x=\"0\" y=\"0\" width=\"" + side + "\" height=\"" + side + "\" fill=\"" + std::string(kQrLight) +
           "\"/>";
    svg += "<path fill=\"" + std::string(kQrDark) + "\" d=\"";
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            if (!qr->getModule(x, y)) continue;
            svg += 'M';
            svg += std::to_string((x + kQrQuietZone) * w);
            svg += ',';
            svg += std::to_string((y + kQrQuietZone) * w);
            svg += 'h' + ws + 'v' + ws + "h-" + ws + 'z';
        }
    }
    svg += "\"/></svg>";
    return svg;
}

}  // namespace qm
