// Any bytes as the AI client's configuration file: the merge either refuses
// them (they are then kept aside) or gives a text that reads back as an object
// with the same members, our entry under mcpServers, and writes back to the
// same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/onboarding_endpoints.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using qm::server::Json;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto document = qm::server::client_config_document(bytes);
    if (!document) return 0;

    const Json entry = qm::server::connector_entry("/opt/quelmora/quelmora-mcp", "/home/me/vault.json");
    const Json merged = qm::server::with_connector_entry(*document, entry);
    const std::string text = qm::server::client_config_text(merged);
    const Json again = Json::parse(text, nullptr, false);
    if (!again.is_object() || qm::server::client_config_text(again) != text) std::abort();
    if (again.at("mcpServers").at("quelmora") != entry) std::abort();
    if (document->is_object()) {
        for (const auto& member : document->items()) {
            if (!again.contains(member.key())) std::abort();
        }
    }
    return 0;
}
