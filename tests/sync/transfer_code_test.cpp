// The transfer code: its payload, reading a pasted code, and the QR picture
// read back by a real QR decoder (ImageMagick renders the SVG, zbarimg reads it).
#include "sync/transfer_code.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/bytes.h"
#include "platform/platform.h"
#include "support/temp_dir.h"
#include "sync/sync_state.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::TempDir;

// A vault's key fields at their real sizes: 16-byte salt, 24-byte nonce,
// 48-byte wrapped key.
Vault real_size_vault() {
    Vault v;
    v.salt_b64 = base64_encode(random_bytes(16));
    v.wrapped_dek = WrappedDek{base64_encode(random_bytes(24)), base64_encode(random_bytes(48))};
    return v;
}

json payload_of(const std::string& code) {
    EXPECT_TRUE(code.starts_with(kPairCodePrefix));
    auto bytes = base64url_decode(code.substr(kPairCodePrefix.size()));
    EXPECT_TRUE(bytes.has_value());
    return json::parse(to_string(*bytes));
}

class TransferCode : public ::testing::Test {
protected:
    TempDir dir_;
    fs::path vault_path_ = dir_.path() / "vault.json";
    Vault vault_ = real_size_vault();
};

TEST_F(TransferCode, PayloadCarriesTheKeysAndVersionLast) {
    const std::string code = make_pair_code(vault_, vault_path_);
    EXPECT_EQ(code.size(), 223u);
    EXPECT_EQ(code.find_first_of("=+/", kPairCodePrefix.size()), std::string::npos);
    auto bytes = base64url_decode(code.substr(kPairCodePrefix.size()));
    const std::string text = to_string(*bytes);
    EXPECT_EQ(text, "{\"c\":\"" + vault_.wrapped_dek.ciphertext_b64 + "\",\"k\":\"\",\"n\":\"" +
                        vault_.wrapped_dek.nonce_b64 + "\",\"s\":\"" + vault_.salt_b64 + "\",\"v\":1}");

    // The key comes from the file as plain JSON, even from a state the
    // strict reader refuses (a negative revision here).
    test_support::write_text(sync_state_path(vault_path_), R"({"revs": {"a": -1}, "vault_key": "семейный"})");
    EXPECT_EQ(payload_of(make_pair_code(vault_, vault_path_))["k"], "семейный");
    test_support::write_text(sync_state_path(vault_path_), R"({"vault_key": 5})");
    EXPECT_EQ(payload_of(make_pair_code(vault_, vault_path_))["k"], "");
}

TEST_F(TransferCode, ReadsWhatItMakesHoweverPasted) {
    test_support::write_text(sync_state_path(vault_path_), R"({"vault_key": "k1"})");
    const std::string code = make_pair_code(vault_, vault_path_);
    const std::string bare = code.substr(kPairCodePrefix.size());
    std::string broken;
    for (std::size_t i = 0; i < code.size(); ++i) {
        broken += code[i];
        if (i % 40 == 39) broken += i % 80 == 79 ? "\r\n" : " \xE3\x80\x80\t";  // U+3000 too
    }
    for (const std::string& pasted : {code, bare, "\n  " + code + "  \n", broken}) {
        SCOPED_TRACE(pasted);
        auto keys = read_pair_code(pasted, "correct horse");
        ASSERT_TRUE(keys.has_value()) << keys.error().message;
        EXPECT_EQ(keys->salt_b64, vault_.salt_b64);
        EXPECT_EQ(keys->wrapped_dek, vault_.wrapped_dek);
        EXPECT_EQ(keys->vault_key, "k1");
    }
}

TEST_F(TransferCode, RefusedCodes) {
    const std::string code = make_pair_code(vault_, vault_path_);
    auto encode = [](const std::string& payload) {
        return std::string(kPairCodePrefix) + base64url_encode(as_bytes(payload));
    };
    struct Case {
        std::string code, password, error;
    };
    const Case cases[] = {
        {"", "", "вставьте код переноса"},
        {" \n\t", "correct horse", "вставьте код переноса"},
        // The password is checked before the code is decoded.
        {"not even base64 !!!", "seven77", "пароль короче 8 символов"},
        {code, "пароль7", "пароль короче 8 символов"},
        {code + "==", "correct horse", "некорректный код: Invalid symbol 61, offset 207."},
        {"QUELMORA://pair/" + code.substr(kPairCodePrefix.size()), "correct horse",
         "некорректный код: Invalid symbol 58, offset 8."},
        {encode("{\"s\":\"c2FsdA==\""), "correct horse", "некорректный код: EOF while parsing an object at line 1 column 15"},
        {encode(R"({"n":"bg==","c":"Yw=="})"), "correct horse", "в коде не хватает данных"},
        {encode(R"({"s":"","n":"bg==","c":"Yw=="})"), "correct horse", "в коде не хватает данных"},
        {encode(R"({"s":1,"n":"bg==","c":"Yw=="})"), "correct horse", "в коде не хватает данных"},
        {encode(R"(["s","n","c"])"), "correct horse", "в коде не хватает данных"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        auto keys = read_pair_code(c.code, c.password);
        ASSERT_FALSE(keys.has_value());
        EXPECT_EQ(keys.error().message, c.error);
    }

    // Only "s", "n" and "c" are needed.
    auto minimal = read_pair_code(encode(R"({"c":"Yw==","n":"bg==","s":"c2FsdA=="})"), "correct horse");
    ASSERT_TRUE(minimal.has_value());
    EXPECT_EQ(minimal->vault_key, "");
}

// The picture, read back by a QR decoder, is the code.
TEST_F(TransferCode, QrPictureDecodesToTheCode) {
    const std::string code = make_pair_code(vault_, vault_path_);
    auto svg = pair_code_svg(code);
    ASSERT_TRUE(svg.has_value()) << svg.error().message;

    std::smatch m;
    ASSERT_TRUE(std::regex_search(*svg, m, std::regex(R"re(width="(\d+)" height="(\d+)" viewBox="0 0 (\d+) (\d+)")re")));
    const int side = std::stoi(m[1]);
    EXPECT_EQ(m[2], m[1]);
    EXPECT_EQ(m[3], m[1]);
    EXPECT_EQ(m[4], m[1]);
    // Version 11 (61 modules) with the quiet zone: 69 modules of 4 pixels.
    EXPECT_EQ(side, 69 * 4);
    EXPECT_NE(svg->find("shape-rendering=\"crispEdges\""), std::string::npos);
    EXPECT_NE(svg->find("fill=\"#63e6be\""), std::string::npos);
    EXPECT_NE(svg->find("<path fill=\"#0d1116\" d=\"M"), std::string::npos);
    EXPECT_NE(svg->find("h4v4h-4z"), std::string::npos);

    const fs::path svg_file = dir_.path() / "qr.svg";
    const fs::path png_file = dir_.path() / "qr.png";
    test_support::write_text(svg_file, *svg);
    auto rendered = platform::run_process({"convert", svg_file.string(), png_file.string()});
    // scripts/bootstrap installs both tools; a system without them (the
    // Windows build under Wine) cannot look at the picture.
    if (!rendered) GTEST_SKIP() << "ImageMagick's convert cannot be started: " << rendered.error().message;
    ASSERT_EQ(rendered->exit_code, 0) << rendered->err;
    auto read = platform::run_process({"zbarimg", "--quiet", "--raw", png_file.string()});
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->exit_code, 0) << read->err;
    EXPECT_EQ(read->out, code + "\n");
}

TEST_F(TransferCode, QrRefusesWhatNoVersionHolds) {
    test_support::write_text(sync_state_path(vault_path_), json{{"vault_key", std::string(2000, 'k')}}.dump());
    auto svg = pair_code_svg(make_pair_code(vault_, vault_path_));
    ASSERT_FALSE(svg.has_value());
    EXPECT_EQ(svg.error().message, "qr: data too long");

    // Smaller symbols still get a picture of at least 240 pixels.
    auto tiny = pair_code_svg("x");
    ASSERT_TRUE(tiny.has_value());
    EXPECT_NE(tiny->find("width=\"261\""), std::string::npos);  // 21 + 8 modules of 9 pixels
}

}  // namespace
}  // namespace qm
