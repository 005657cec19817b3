// Arbitrary bytes as an agent list file and as the policy file, through the
// readers, the entry rules and the writer. What the writer stores must read
// back as the same list (the same policy); nothing may crash, however deep or
// broken the input.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "agents/agent_files.h"

namespace {

namespace fs = std::filesystem;
using qm::agents::Json;

void check(bool ok) {
    if (!ok) std::abort();
}

// A folder of this run's own; in memory where the system offers one, so that
// the writer's flush to disk costs little.
const fs::path& folder() {
    // Never destroyed, so that the clean-up at exit can still name it.
    static const fs::path* dir = [] {
        fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string tmpl = (base / "qm-agent-files-fuzz-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        auto* made = new fs::path(tmpl);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(folder(), ec);
        });
        return made;
    }();
    return *dir;
}

void plant(const fs::path& file, std::string_view bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every entry rule over one element: none may throw or crash.
void entry_rules(const Json& e) {
    for (std::string_view key : {"id", "agent", "secret", "request_id"}) (void)qm::agents::entry_text(e, key);
    for (std::string_view key : {"expires_at", "created_at"}) {
        if (auto t = qm::agents::entry_time(e, key)) (void)qm::agents::saturating_add(*t, *t);
    }
    (void)qm::agents::number_value(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const fs::path vault = folder() / "vault.json";

    // As a list file.
    const fs::path list_file = qm::agents::agent_file_path(vault, qm::agents::kPendingFile);
    plant(list_file, bytes);
    qm::agents::ListFile read = qm::agents::load_json_list(list_file);
    auto parsed = qm::agents::parse_json_list(bytes);
    check(read.clean == parsed.has_value());
    check(read.entries == parsed.value_or(qm::agents::JsonList{}));
    for (const Json& e : read.entries) entry_rules(e);

    // Written element by element, the text is exactly the list dumped whole.
    Json whole = Json::array();
    for (const Json& e : read.entries) whole.push_back(e);
    check(qm::agents::json_list_text(read.entries) == qm::agents::agent_json_text(whole));

    const fs::path written = qm::agents::agent_file_path(vault, qm::agents::kGrantsFile);
    check(qm::agents::write_json_list(written, read.entries).has_value());
    qm::agents::ListFile back = qm::agents::load_json_list(written);
    check(back.clean);
    check(back.entries == read.entries);

    // As the policy file.
    plant(qm::agents::agent_file_path(vault, qm::agents::kAgentConfigFile), bytes);
    const qm::agents::AgentConfig config = qm::agents::load_agent_config(vault);
    if (auto value = qm::agents::parse_agent_file(bytes); value && value->is_object())
        check(config == qm::agents::agent_config_from_json(*value));
    // Written beside another vault, whose policy file is always one this
    // writer made (the damaged planted one would be kept aside each time).
    const fs::path other = folder() / "other.json";
    check(qm::agents::write_agent_config(other, config).has_value());
    check(qm::agents::load_agent_config(other) == config);
    return 0;
}
