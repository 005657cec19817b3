// The import and export arms of the API: /api/export, /api/export-enc,
// /api/export-csv, /api/import, /api/import-enc and /api/import-csv.
//
// The three imports check their whole input first (the items of a plain
// document; the encrypted file, its key derivation and its JSON; the CSV),
// without a token and without the server's lock, and only then take the
// session check, so that the slow part runs once and outside the lock.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "server/api.h"
#include "server/state.h"

namespace qm::server {

// A file password needs at least this many characters (code points).
inline constexpr std::size_t kMinFilePasswordChars = 8;

// Session arms (the router runs the session check first).
Json export_plain(const Json& body, SessionScope& scope);
Json export_csv(const Json& body, SessionScope& scope);

// /api/export-enc: the password is checked before the session check; the
// export text is built under the lock and sealed after it (one key
// derivation), so other requests do not wait for the derivation.
std::optional<Json> export_encrypted_fields(const Json& body);
Json export_encrypted(const Json& body, ServerState& state);

Json import_plain(const Json& body, ServerState& state);
Json import_encrypted(const Json& body, ServerState& state);
Json import_csv(const Json& body, ServerState& state);

}  // namespace qm::server
