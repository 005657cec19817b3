// The CSV reader of /api/import-csv as a pure function: text in, records and
// the source label (or the error text) out.
#include "server/csv_import.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::server {
namespace {

using Json = nlohmann::json;

// Builds the expected record. The arguments follow the record's key order, not a CSV column order,
// so rec("A", "", "", "u") is title A with only the url u. Any key left out of a call stays an
// empty string or false.
Json rec(std::string title, std::string login = "", std::string password = "", std::string url = "",
         std::string notes = "", bool favorite = false) {
    return Json{{"title", title}, {"login", login}, {"password", password},
                {"url", url},     {"notes", notes}, {"favorite", favorite}};
}

// One row of a case table. A non-empty error means the reader must fail with exactly that text,
// and then format and records are not looked at.
struct Case {
    std::string name;
    std::string content;
    std::string error;           // expected error text, or empty
    std::string format;          // expected label when no error
    std::vector<Json> records;   // expected records when no error
};

// Runs the reader once for a case, with the case name traced so that a failing row can be found in
// its table.
void check(const Case& c) {
    SCOPED_TRACE(c.name);
    auto r = read_csv_import(c.content);
    if (!c.error.empty()) {
        // The streamed message is built only when the assertion fails, that is when r holds a
        // value, so reading r->records here is valid.
        ASSERT_FALSE(r.has_value()) << "records: " << r->records.size();
        EXPECT_EQ(r.error().message, c.error);
        return;
    }
    // In the same way, r.error() is read only when r holds no value.
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->format, c.format);
    // Asserting the size first keeps the r->records[i] indexing in the loop below in range.
    ASSERT_EQ(r->records.size(), c.records.size());
    // Whole records are compared, so a wrong favorite or an extra key fails the row as well as a
    // wrong text.
    for (std::size_t i = 0; i < c.records.size(); ++i) EXPECT_EQ(r->records[i], c.records[i]) << "record " << i;
}

// The UTF-8 byte-order mark. The cases show that one or two marks at the start are skipped, and
// that a mark with nothing after it counts as a file without data.
const std::string kBom = "\xEF\xBB\xBF";
// Expected when nothing follows the header except blank or comma-only lines. kNoEntries is
// expected instead when rows remain but none of them has a non-blank name.
const std::string kNoData = "в файле нет данных";
const std::string kNoEntries = "в файле нет записей";

// Only LF ends a row, so CR LF rows work, while text with lone CR is a single header line with no
// data. White space includes U+3000 and U+00A0. Every cell is trimmed except the password, whose
// layout white space around quotes is still dropped.
TEST(CsvImport, TextAndRows) {
    const Case cases[] = {
        {"empty content", "", "пустой CSV-файл"},
        {"white space only", " \r\n\t\u3000\u00a0", "пустой CSV-файл"},
        {"one byte-order mark", kBom + "name,password\nA,p", "", "chrome", {rec("A", "", "p")}},
        {"two byte-order marks", kBom + kBom + "name\nA", "", "chrome", {rec("A")}},
        {"a byte-order mark alone", kBom, kNoData},
        {"LF line ends", "name,url\nA,u\nB,v\n", "", "chrome", {rec("A", "", "", "u"), rec("B", "", "", "v")}},
        {"CR LF line ends", "name,url\r\nA,u\r\nB,v\r\n", "", "chrome",
         {rec("A", "", "", "u"), rec("B", "", "", "v")}},
        {"CR alone is one row", "name,url\rA,u\rB,v\r", kNoData},
        {"quoted comma, line break and doubled quotes",
         "name,note\n\"A, B\",\"line1\nline2 \"\"q\"\"\"", "", "chrome", {rec("A, B", "", "", "", "line1\nline2 \"q\"")}},
        {"CR LF inside quotes is kept", "name,note\r\nA,\"one\r\ntwo\"\r\n", "", "chrome",
         {rec("A", "", "", "", "one\r\ntwo")}},
        {"spaces around a quoted value", "name,url\n  \"A\"  ,  \"u\"  ", "", "chrome", {rec("A", "", "", "u")}},
        {"a quote inside an unquoted cell", "name,url\nab\"c,d\"e,f", "", "chrome", {rec("abc,de", "", "", "f")}},
        {"a quote left open at the end", "name,note\nA,\"open\nstill", "", "chrome",
         {rec("A", "", "", "", "open\nstill")}},
        {"tab and semicolon are plain characters", "name,url\nA;B\tC,u", "", "chrome", {rec("A;B\tC", "", "", "u")}},
        {"blank and comma-only lines", "\n\nname,url\n,,\n   \nA,u\n , \n", "", "chrome", {rec("A", "", "", "u")}},
        {"a header alone", "name,url,username,password,note", kNoData},
        {"a header and blank lines", "name,url\n,,,\n\n", kNoData},
        {"no title column", "url,username\nu,x", "не найден столбец названия (name/title)"},
        {"a \" Title \" header", " Title ,Username\nA,b", "", "keepass", {rec("A", "b")}},
        {"the first matching column wins", "name,title,url\nN,T,u", "", "keepass", {rec("N", "", "", "u")}},
        {"an empty name cell is not counted", "name,url\n,u\n  ,w\nA,v", "", "chrome", {rec("A", "", "", "v")}},
        {"no row with a name", "name,url\n,u\n  ,v", kNoEntries},
        {"short rows", "name,url,username,password,note\nA\nB,u", "", "chrome", {rec("A"), rec("B", "", "", "u")}},
        {"a password kept whole", "name,password,username\nA,\" p@ss \", u \nB,\u00a0pw\u3000,v", "", "chrome",
         {rec("A", "u", " p@ss "), rec("B", "v", "\u00a0pw\u3000")}},
        {"white space before a quoted password is layout", "name,password\nA, \"pw\"\nB,\t\u3000\"x\"\"y\"", "",
         "chrome", {rec("A", "", "pw"), rec("B", "", "x\"y")}},
        {"white space after a quoted password is layout, inside it is kept",
         "name,password\nA,\"pw\" \nB, \" p w \"\u00a0\r\nC,pre \"q\" post ", "", "chrome",
         {rec("A", "", "pw"), rec("B", "", " p w "), rec("C", "", "pre q post")}},
        {"blank rows are judged on trimmed cells, password too", "name,password\n , \nA,p", "", "chrome",
         {rec("A", "", "p")}},
    };
    // An ASSERT inside check returns only from check, so the later rows of the table still run
    // after one row fails.
    for (const auto& c : cases) check(c);
}

// The label follows the header: a name column gives chrome, a Title column gives keepass, and
// login_uri, login_username and login_password fill url, login and password. A favorite cell is
// true for 1 or for true in any letter case with spaces around it. The values yes, 0, empty, 2 and
// truee are false.
TEST(CsvImport, Layouts) {
    const Case cases[] = {
        {"browser", "name,url,username,password,note\nSite,https://s.example,me,pw,hello", "", "chrome",
         {rec("Site", "me", "pw", "https://s.example", "hello")}},
        {"KeePass-style",
         "\"Group\",\"Title\",\"Username\",\"Password\",\"URL\",\"Notes\",\"TOTP\",\"Icon\",\"Last Modified\",\"Created\"\n"
         "\"Root\",\"Site\",\"me\",\"pw\",\"https://s.example\",\"n\",\"\",\"0\",\"2024\",\"2023\"",
         "", "keepass", {rec("Site", "me", "pw", "https://s.example", "n")}},
        {"Bitwarden-style",
         "folder,favorite,type,name,notes,fields,reminder,login_uri,login_username,login_password,login_totp\n"
         ",1,login,Site,n,,,https://s.example,me,pw,",
         "", "bitwarden", {rec("Site", "me", "pw", "https://s.example", "n", true)}},
        {"favorite cells",
         "name,favorite\nA,1\nB,TRUE\nC,True\nD, true \nE,yes\nF,0\nG,\nH,2\nI,truee", "", "chrome",
         {rec("A", "", "", "", "", true), rec("B", "", "", "", "", true), rec("C", "", "", "", "", true),
          rec("D", "", "", "", "", true), rec("E"), rec("F"), rec("G"), rec("H"), rec("I")}},
    };
    for (const auto& c : cases) check(c);
}

}  // namespace
}  // namespace qm::server
