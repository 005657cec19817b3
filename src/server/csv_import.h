// The CSV reader of /api/import-csv: the text of a file exported by a
// browser ("chrome"), by a KeePass-style manager ("keepass") or by a
// Bitwarden-style one ("bitwarden"), turned into import records for
// merge_import. A pure function of the text; it runs before the server's lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace qm::server {

inline constexpr std::string_view kCsvEmpty = "пустой CSV-файл";
inline constexpr std::string_view kCsvNoData = "в файле нет данных";
inline constexpr std::string_view kCsvNoTitleColumn = "не найден столбец названия (name/title)";
inline constexpr std::string_view kNoEntries = "в файле нет записей";

struct CsvRecords {
    // {"title", "login", "password", "url", "notes", "favorite"} for each row
    // with a title, in file order; no "id", so each gets a new one.
    std::vector<nlohmann::json> records;
    std::string format;  // "chrome", "keepass" or "bitwarden"
};

// The records and the source label, or the error text the reply shows.
//
// Fields are split at commas and rows at LF outside double quotes; CR outside
// quotes is dropped; inside quotes two double quotes give one. Leading
// byte-order marks are removed. Every cell is trimmed of Unicode white space
// except the password cell, which is kept exactly as read (quotes resolved):
// spaces at either end of a password are part of it. Rows whose cells are
// all blank are dropped; the first row left is the header, matched by its
// trimmed, lower-cased names.
Result<CsvRecords> read_csv_import(std::string_view content);

}  // namespace qm::server
