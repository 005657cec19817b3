// Fixed values of the vault's file formats. The main program and the
// connector both include this header: changing any value here makes every
// existing vault, agent key, export and audit log unreadable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qm {

// Associated data of XChaCha20-Poly1305. Each binds a ciphertext to its
// purpose, so a wrapped key can never be passed off as an item or an export.
inline constexpr std::string_view kKeyWrapLabel = "quelmora-dek-v1";     // wrapped data keys
inline constexpr std::string_view kItemLabel = "quelmora-item-v1:";      // + item id + ":" + version
inline constexpr std::string_view kExportLabel = "quelmora-export-v1";   // encrypted exports, audit log

// The start of the agent audit log's pass phrase, which goes on with the user,
// the computer and the vault path (agents/audit_log.h).
inline constexpr std::string_view kAuditLabel = "quelmora-audit-v1";

static_assert(kKeyWrapLabel.size() == 15);
static_assert(kItemLabel.size() == 17);
static_assert(kExportLabel.size() == 18);
static_assert(kAuditLabel.size() == 17);

// The one format tag of password-encrypted documents.
inline constexpr std::string_view kBlobFormat = "quelmora-export-enc-1";
static_assert(kBlobFormat.size() == 21);

// Key derivation: Argon2id version 0x13, 3 passes over 64 MiB, one lane.
inline constexpr std::uint64_t kKdfPasses = 3;
inline constexpr std::size_t kKdfMemoryBytes = std::size_t{64} * 1024 * 1024;

inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kTagSize = 16;

// The only item version there is; it is bound into each item's associated data.
inline constexpr std::uint32_t kItemVersion = 1;

}  // namespace qm
