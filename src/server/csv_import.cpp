#include "server/csv_import.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <utility>

#include "common/unicode.h"

namespace qm::server {

namespace {

using Json = nlohmann::json;
using Row = std::vector<std::string>;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";  // U+FEFF

// A field that had a quoted section loses the white space before its first
// opening quote and after its last closing quote: that white space is the
// file's layout, not the value (`A, "pw"` holds "pw"). `open` and `close` are
// the field's lengths when the quote opened and when it last closed.
void drop_space_outside_quotes(std::string& field, std::size_t open, std::size_t close) {
    std::string_view text = field;
    std::string_view after = trim_view(text.substr(close));
    std::size_t end = after.empty() ? close : static_cast<std::size_t>(after.data() - text.data()) + after.size();
    std::string_view before = trim_view(text.substr(0, open));
    std::size_t start = before.empty() ? open : static_cast<std::size_t>(before.data() - text.data());
    field = std::string(text.substr(start, end - start));
}

// Splits the text into rows of fields, untrimmed but for the white space
// outside a quoted section.
//
// The reader walks code points, but every character it acts on (comma,
// double quote, LF, CR) is ASCII, and in UTF-8 an ASCII byte never occurs
// inside the encoding of another character: walking the bytes and copying
// every other byte into the field reads exactly the same.
std::vector<Row> split_rows(std::string_view text) {
    std::vector<Row> rows;
    Row row;
    std::string field;
    bool quoted = false;
    std::optional<std::size_t> first_open;  // the field's length when its first quote opened
    std::size_t last_close = 0;             // ... and when its last quote closed
    auto end_field = [&] {
        if (first_open) drop_space_outside_quotes(field, *first_open, quoted ? field.size() : last_close);
        row.push_back(std::move(field));
        field.clear();
        first_open.reset();
    };
    auto end_row = [&] {
        end_field();
        rows.push_back(std::move(row));
        row.clear();
    };

    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    field.push_back('"');
                    i += 2;
                    continue;
                }
                // The closing quote; what follows is read again outside.
                quoted = false;
                last_close = field.size();
                ++i;
                continue;
            }
            field.push_back(c);
            ++i;
            continue;
        }
        switch (c) {
            case '\n': end_row(); break;
            case '\r': break;
            case '"':  // what the field holds so far stays
                quoted = true;
                if (!first_open) first_open = field.size();
                break;
            case ',': end_field(); break;
            default: field.push_back(c); break;
        }
        ++i;
    }
    if (!field.empty() || !row.empty()) end_row();
    return rows;
}

bool blank_row(const Row& row) {
    return std::all_of(row.begin(), row.end(), [](const std::string& cell) { return trim(cell).empty(); });
}

// The index of the first header cell that equals one of the names.
std::optional<std::size_t> column(const std::vector<std::string>& header,
                                  std::initializer_list<std::string_view> names) {
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (std::find(names.begin(), names.end(), header[i]) != names.end()) return i;
    }
    return std::nullopt;
}

bool has_cell(const std::vector<std::string>& header, std::string_view name) {
    return std::find(header.begin(), header.end(), name) != header.end();
}

// "1", or "true" in any mix of ASCII letter case.
bool favorite_cell(std::string_view cell) {
    if (cell == "1") return true;
    constexpr std::string_view kTrue = "true";
    if (cell.size() != kTrue.size()) return false;
    for (std::size_t i = 0; i < cell.size(); ++i) {
        char c = cell[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kTrue[i]) return false;
    }
    return true;
}

}  // namespace

Result<CsvRecords> read_csv_import(std::string_view content) {
    if (trim(content).empty()) return fail(std::string(kCsvEmpty));
    while (content.starts_with(kByteOrderMark)) content.remove_prefix(kByteOrderMark.size());

    std::vector<Row> rows = split_rows(content);
    std::erase_if(rows, blank_row);
    if (rows.size() < 2) return fail(std::string(kCsvNoData));

    std::vector<std::string> header;
    header.reserve(rows[0].size());
    for (const auto& cell : rows[0]) header.push_back(to_lower(trim(cell)));

    auto title_col = column(header, {"title", "name"});
    if (!title_col) return fail(std::string(kCsvNoTitleColumn));
    auto login_col = column(header, {"login", "username", "login_username"});
    auto password_col = column(header, {"password", "login_password"});
    auto url_col = column(header, {"url", "login_uri"});
    auto notes_col = column(header, {"note", "notes"});
    auto favorite_col = column(header, {"favorite"});

    CsvRecords out;
    out.format = has_cell(header, "login_uri") ? "bitwarden" : has_cell(header, "title") ? "keepass" : "chrome";

    for (std::size_t r = 1; r < rows.size(); ++r) {
        Row& row = rows[r];
        auto cell = [&](std::optional<std::size_t> col) -> std::string {
            if (!col || *col >= row.size()) return {};
            return trim(row[*col]);
        };
        std::string title = cell(title_col);
        if (title.empty()) continue;  // passed over, counted nowhere

        // The password is taken as it was read: trimming would change it.
        std::string password;
        if (password_col && *password_col < row.size()) password = std::move(row[*password_col]);

        Json record = Json::object();
        auto& fields = record.get_ref<Json::object_t&>();
        fields.emplace("favorite", favorite_cell(cell(favorite_col)));
        fields.emplace("login", cell(login_col));
        fields.emplace("notes", cell(notes_col));
        fields.emplace("password", std::move(password));
        fields.emplace("title", std::move(title));
        fields.emplace("url", cell(url_col));
        out.records.push_back(std::move(record));
    }
    if (out.records.empty()) return fail(std::string(kNoEntries));
    return out;
}

}  // namespace qm::server
