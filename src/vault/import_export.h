// Entries out of and back into an open vault: the plain export document, the
// plaintext of the encrypted export, the CSV text, and the merge that adds
// imported records without duplicating what the vault already holds.
//
// Every export is built from the items that decrypt, in the order of the
// item list; an item that does not decrypt is left out without notice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vault/key.h"
#include "vault/records.h"

namespace qm {

// The format tag of both export documents (the plain one and the plaintext
// inside an encrypted export).
inline constexpr std::string_view kExportFormat = "quelmora-export-1";
// The first line of every CSV export.
inline constexpr std::string_view kCsvHeader = "name,url,username,password,note";
inline constexpr std::string_view kCsvLineEnd = "\r\n";

// The plain export document: {"exported_at": seconds, "format": tag, "items":
// [{"id", "title", "login", "password", "url", "notes", "updated_at"}, ...]},
// all seven values texts; no favorite, no agent_allow.
using PlainExport = nlohmann::json;
PlainExport plain_export(const Vault& session, const Key32& dek, std::uint64_t exported_at);

// The plaintext of the encrypted export: compact JSON with the keys of every
// object in ascending order, {"exported_at", "format", "items": [ApiItem...]}
// (so each entry carries favorite and agent_allow, but no updated_at).
std::string encrypted_export_plaintext(const Vault& session, const Key32& dek,
                                       std::uint64_t exported_at);

struct CsvExport {
    std::string text;
    std::size_t count = 0;  // entry lines, the header not counted
};
// The header line, then one line per item (title, url, username, password,
// notes, each through csv_field); CR LF between lines and none after the
// last; no byte-order mark.
CsvExport csv_export(const Vault& session, const Key32& dek);

// One CSV value: enclosed in double quotes, its quotes doubled, when it holds
// a comma, a double quote, a LF or a CR; any other value unchanged (spaces,
// semicolons and tabs cause no quoting).
std::string csv_field(std::string_view value);

// lower(trim(title)) "|" lower(trim(login)) "|" lower(trim(url)), with
// Unicode white space and full Unicode lower-casing: two entries with the
// same key are the same entry to the import.
std::string dedupe_key(std::string_view title, std::string_view login, std::string_view url);

// One step over the results of decrypt_items: the duplicate key of the next
// item at or after `pos` that decrypted (pos moves past it), or nothing at
// the end. Items that did not decrypt are passed over.
std::optional<std::string> next_dedupe_key(std::span<const std::optional<Item>> decrypted,
                                           std::size_t& pos);

struct ImportCounts {
    std::size_t imported = 0;
    std::size_t skipped = 0;  // imported + skipped = the number of records
    bool operator==(const ImportCounts&) const = default;
};

// Adds the records to the session's item list; changes memory only (the
// caller writes the file).
// A record is skipped when its title is blank after trimming, when its id is
// one the session holds (whether that item decrypts or not), or when its
// duplicate key matches an entry that decrypts or an earlier record of the
// list; checks in that order. New items are appended in record order, with
// the record's id or a new one, favorite only from a JSON boolean,
// agent_allow false and updated_at the time of the import. Nothing before
// them changes, so the new items are the list's last `imported` entries:
// that is where a caller finds them to keep its own records (the sync
// revisions).
ImportCounts merge_import(Vault& session, const Key32& dek, std::span<const nlohmann::json> records);

}  // namespace qm
