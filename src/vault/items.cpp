/*
 * Turns items into sealed records and back. item_plaintext writes the JSON that seal_item encrypts
 * under the data key with a fresh nonce and with associated data naming the item's id and version;
 * decrypt_item undoes those steps and also rejects a record whose inner id differs from its outer
 * one. decrypt_items and seal_items run the per-record calls through run_in_chunks, which puts
 * each result at its record's own index, so order is kept and a failure leaves only an empty slot.
 * The other functions find, replace or remove entries in the session's list and make new ids from
 * a process-wide counter.
 */
#include "vault/items.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>

#include "common/base64.h"
#include "common/bytes.h"
#include "common/unicode.h"
#include "vault/aead.h"
#include "vault/json_text.h"

namespace qm {

namespace {

// Shared by every thread that calls new_item_id; fetch_add gives each call its own number within
// the process.
std::atomic<std::uint64_t> g_item_counter{0};

// Below this many items a list is decrypted (or sealed) on the calling
// thread: starting threads would cost more than it saves.
constexpr std::size_t kParallelMinItems = 512;
// Upper bound on the threads run_in_chunks uses, however many cores the hardware reports.
constexpr unsigned kMaxWorkThreads = 8;

// Always ends with a comma; item_plaintext writes the two flag members after the texts, so the
// last member never carries a trailing comma.
void append_member(std::string& out, std::string_view key, std::string_view value) {
    out.push_back('"');
    out.append(key);
    out.append("\":");
    detail::append_json_string(out, value);
    out.push_back(',');
}

}  // namespace

VaultResult<std::string> item_plaintext(const Item& item) {
    const std::pair<std::string_view, const std::string*> texts[] = {
        {"id", &item.id},       {"title", &item.title}, {"username", &item.username},
        {"password", &item.password}, {"url", &item.url}, {"notes", &item.notes},
        {"updated_at", &item.updated_at},
    };
    std::string out;
    // Only a reservation: 64 bytes to start, plus each key, its value and 8 more. Escaped control
    // bytes can outgrow it, and the string then simply grows.
    std::size_t size = 64;
    for (const auto& [key, value] : texts) size += key.size() + value->size() + 8;
    out.reserve(size);
    out.push_back('{');
    for (const auto& [key, value] : texts) {
        // The check runs before each field is appended, so the error names the bad field. The
        // partial text may already hold earlier secrets, so it is zeroed before returning.
        if (!is_valid_utf8(*value)) {
            wipe_bytes(out.data(), out.size());
            return unexpected(VaultError::json("invalid UTF-8 in field `" + std::string(key) + "`"));
        }
        append_member(out, key, *value);
    }
    out.append("\"favorite\":");
    out.append(item.favorite ? "true" : "false");
    out.append(",\"agent_allow\":");
    out.append(item.agent_allow ? "true" : "false");
    out.push_back('}');
    return out;
}

std::string item_associated_data(std::string_view id, std::uint32_t version) {
    std::string ad;
    // The 11 extra bytes cover the ':' and the up to 10 decimal digits of a 32-bit version.
    ad.reserve(kItemLabel.size() + id.size() + 11);
    ad.append(kItemLabel);
    ad.append(id);
    ad.push_back(':');
    ad.append(std::to_string(version));
    return ad;
}

VaultResult<EncryptedItem> seal_item(const Key32& dek, const Item& item) {
    std::string plain = QM_TRY(item_plaintext(item));
    Bytes nonce = detail::random_nonce();
    Bytes sealed;
    // Binding id and version into the associated data makes a ciphertext copied under another id
    // fail to open.
    bool ok = detail::aead_seal(dek, detail::NonceView(nonce.data(), kNonceSize), as_bytes(plain),
                                as_bytes(item_associated_data(item.id, kItemVersion)), sealed);
    // The plaintext is zeroed whether or not sealing succeeded.
    wipe_bytes(plain.data(), plain.size());
    if (!ok) return unexpected(VaultError::crypto("encrypt failed"));
    return EncryptedItem{item.id, kItemVersion, base64_encode(nonce), base64_encode(sealed)};
}

VaultResult<void> encrypt_item(Vault& session, const Key32& dek, const Item& item) {
    EncryptedItem record = QM_TRY(seal_item(dek, item));
    // Linear search; only the first entry with a matching id is replaced.
    auto it = std::find_if(session.items.begin(), session.items.end(),
                           [&](const EncryptedItem& e) { return e.id == item.id; });
    if (it != session.items.end()) {
        *it = std::move(record);
    } else {
        session.items.push_back(std::move(record));
    }
    return {};
}

VaultResult<Item> decrypt_item(const EncryptedItem& encrypted, const Key32& dek) {
    // The version is checked before any decoding, so an unknown version costs nothing further.
    if (encrypted.version != kItemVersion) {
        return unexpected(VaultError::crypto("unsupported item version"));
    }
    auto nonce = QM_TRY(detail::decode_b64(encrypted.nonce_b64));
    auto sealed = QM_TRY(detail::decode_b64(encrypted.ciphertext_b64));
    // NonceView reads exactly kNonceSize bytes, so the decoded length must be checked before it is
    // built.
    if (nonce.size() != kNonceSize) return unexpected(VaultError::crypto("bad nonce"));
    auto plain = detail::aead_open(dek, detail::NonceView(nonce.data(), kNonceSize), sealed,
                                   as_bytes(item_associated_data(encrypted.id, kItemVersion)));
    // Any mismatch ends here: a wrong key, changed bytes, or an id or version other than the ones
    // sealed into the associated data.
    if (!plain) return unexpected(VaultError::crypto("decrypt failed (tampered or wrong key)"));
    auto item = json::read<Item>(
        std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    if (!item) return unexpected(VaultError::json(item.error()));
    // The plaintext's own id must also equal the record's id; a mismatch fails even though the tag
    // passed.
    if (item->id != encrypted.id) return unexpected(VaultError::item_id_mismatch());
    return std::move(item).value();
}

namespace {

// Runs run(begin, end) over [0, count): on the calling thread for short
// lists, otherwise split into chunks over a few threads, since the items are
// independent of each other.
void run_in_chunks(std::size_t count, const std::function<void(std::size_t, std::size_t)>& run) {
    // Example: 16 cores and 2000 items give min(8, 16) = 8, then min(8, 2000/256 + 1 = 8) = 8
    // threads; 600 items give 3 threads. max(1u, …) covers hardware_concurrency returning 0.
    unsigned threads = std::min(kMaxWorkThreads, std::max(1u, std::thread::hardware_concurrency()));
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, count / (kParallelMinItems / 2) + 1));
    // Lists under 512 items, and any count that leaves one thread, run inline.
    if (count < kParallelMinItems || threads < 2) {
        run(0, count);
        return;
    }

    // Chunk 0 runs here; the others on their own threads. A failure inside a
    // thread (out of memory) is carried back and raised here once all joined.
    std::size_t chunk = (count + threads - 1) / threads;
    std::vector<std::exception_ptr> failures(threads);
    std::vector<std::thread> pool;
    pool.reserve(threads);
    // Every exception is caught inside the lambda, since one escaping a std::thread would end the
    // process.
    auto guarded = [&](unsigned t) noexcept {
        try {
            std::size_t begin = std::min(count, t * chunk);
            run(begin, std::min(count, begin + chunk));
        } catch (...) {
            failures[t] = std::current_exception();
        }
    };
    for (unsigned t = 1; t < threads; ++t) {
        try {
            pool.emplace_back(guarded, t);
        } catch (const std::system_error&) {
            // failures has a slot for every chunk, so a chunk run here instead of on a thread
            // still records its failure at index t.
            guarded(t);  // no thread to spare: do this chunk here
        }
    }
    guarded(0);
    // All threads are joined before any rethrow, so no thread is still writing into the caller's
    // output; only the lowest-numbered failure is raised.
    for (auto& th : pool) th.join();
    for (auto& f : failures) {
        if (f) std::rethrow_exception(f);
    }
}

}  // namespace

std::vector<std::optional<Item>> decrypt_items(std::span<const EncryptedItem> items,
                                               const Key32& dek) {
    // Pre-sized so each chunk writes only its own indices; no lock is needed.
    std::vector<std::optional<Item>> out(items.size());
    run_in_chunks(items.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            auto r = decrypt_item(items[i], dek);
            if (r) out[i] = std::move(r).value();
        }
    });
    return out;
}

std::vector<std::optional<EncryptedItem>> seal_items(std::span<const Item> items, const Key32& dek) {
    std::vector<std::optional<EncryptedItem>> out(items.size());
    run_in_chunks(items.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            auto r = seal_item(dek, items[i]);
            if (r) out[i] = std::move(r).value();
        }
    });
    return out;
}

Item new_item(std::string id, std::string title) {
    Item item;
    item.id = std::move(id);
    item.title = std::move(title);
    return item;
}

bool remove_item(Vault& session, std::string_view id) {
    // std::erase_if returns how many entries it removed.
    auto removed = std::erase_if(session.items, [&](const EncryptedItem& e) { return e.id == id; });
    return removed != 0;
}

std::optional<EncryptedItem> find_item(const std::vector<EncryptedItem>& items, std::string_view id) {
    for (const auto& e : items) {
        if (e.id == id) return e;
    }
    return std::nullopt;
}

std::optional<Item> decrypt_found_item(const Key32& dek, EncryptedItem found) {
    auto r = decrypt_item(found, dek);
    // The failure reason is dropped; callers see only an absent item.
    if (!r) return std::nullopt;
    return std::move(r).value();
}

std::string new_item_id() {
    // The counter keeps ids distinct when two are made within the same millisecond.
    std::uint64_t n = g_item_counter.fetch_add(1);
    return "item-" + std::to_string(now_millis()) + "-" + std::to_string(n);
}

ApiItem item_to_api(const Item& item) {
    // username is written under "login", and updated_at is left out.
    return nlohmann::json{
        {"id", item.id},       {"title", item.title},         {"login", item.username},
        {"password", item.password}, {"url", item.url},       {"notes", item.notes},
        {"favorite", item.favorite}, {"agent_allow", item.agent_allow},
    };
}

}  // namespace qm
