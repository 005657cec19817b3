// Hostile bytes as a sync server's pull reply, merged into a small session.
// Every reply merges or is left out, never a crash; what the merge stores
// always decrypts under the session's key; and the same reply merged again
// changes nothing.
//
// So that the fuzzer can reach entries that decrypt, "@N1@" and "@C1@" (and
// 2, 3) in the input stand for the nonce and ciphertext of entries "a", "b"
// and "c" sealed under the session's key.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/curl_post.h"
#include "sync/sync_client.h"
#include "vault/items.h"

namespace {

struct Fixture {
    qm::Session session;
    std::vector<std::pair<std::string, std::string>> placeholders;

    Fixture() {
        std::array<std::uint8_t, 32> bytes{};
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 5 + 3);
        session.dek = qm::Key32::from_bytes(bytes);
        int n = 0;
        for (const char* id : {"a", "b", "c"}) {
            qm::Vault scratch;
            if (!qm::encrypt_item(scratch, session.dek, qm::new_item(id, std::string("title ") + id))) std::abort();
            ++n;
            placeholders.emplace_back("@N" + std::to_string(n) + "@", scratch.items[0].nonce_b64);
            placeholders.emplace_back("@C" + std::to_string(n) + "@", scratch.items[0].ciphertext_b64);
            session.items.push_back(scratch.items[0]);
        }
        // "b" twice, as a list may hold it.
        session.items.push_back(session.items[1]);
    }
};

std::string expand(std::string text, const Fixture& f) {
    for (const auto& [mark, value] : f.placeholders) {
        for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
            text.replace(at, mark.size(), value);
    }
    return text;
}

void merge_reply(const std::string& text, const Fixture& fixture) {
    const nlohmann::json reply = qm::platform::reply_json(text).value_or(nlohmann::json());

    qm::SyncState state;
    state.revs = {{"a", 2}, {"b", 1}};
    state.tombstones = {{"c", 3}};
    std::vector<qm::EncryptedItem> items = fixture.session.items;
    qm::SyncCounts counts;
    qm::merge_pull(reply, fixture.session.dek, state, items, counts);
    if (counts.merged + counts.deleted > (reply.is_object() && reply.contains("items") && reply["items"].is_array()
                                              ? reply["items"].size()
                                              : 0))
        std::abort();
    for (const auto& item : items) {
        if (!qm::decrypt_item(item, fixture.session.dek)) std::abort();
    }

    const qm::SyncState once = state;
    const std::vector<qm::EncryptedItem> after = items;
    qm::SyncCounts again;
    qm::merge_pull(reply, fixture.session.dek, state, items, again);
    if (again.merged != 0 || again.deleted != 0 || !(state == once) || items != after) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Fixture fixture;
    const std::string text = expand(std::string(reinterpret_cast<const char*>(data), size), fixture);
    // As a whole reply, and as the elements of one, which reaches the merge
    // of single entries without the fuzzer having to find the frame first.
    merge_reply(text, fixture);
    merge_reply("{\"items\":[" + text + "]}", fixture);
    return 0;
}
