#include "agents/policy.h"

#include <string>

#include "agents/replies.h"
#include "vault/log.h"

namespace qm::agents {

Json get_agent_config(const std::filesystem::path& vault_path, const Json&, std::uint64_t) {
    const AgentPolicy policy = read_agent_policy(vault_path);
    Json reply = agent_config_to_json(policy.config);
    // The page asks the user to save the policy again; until then one
    // program or both use the closed policy.
    if (policy.damaged || policy.mistyped) reply["damaged"] = true;
    // The form shows what a save will store. Until then no request is
    // answered at all, but a limit of 0 saved means no limit: the form
    // offers the usual limit instead, so saving the closed policy as it
    // stands never lets more through than the defaults would.
    if (policy.damaged) reply["daily_limit"] = AgentConfig{}.daily_limit;
    return reply;
}

Json save_agent_config(const std::filesystem::path& vault_path, const Json& body, std::uint64_t) {
    constexpr std::string_view kFailed = "не удалось сохранить: ";
    const AgentConfig config = agent_config_from_json(body);
    auto lock = lock_agent_files(vault_path);
    if (!lock) return error_with(kFailed, lock.error().message);
    if (auto written = write_agent_config(vault_path, config); !written)
        return error_with(kFailed, written.error().message);
    lock->release();
    append_log(vault_path, "настройки агентов обновлены");
    return Json{{"ok", true}, {"config", agent_config_to_json(config)}};
}

}  // namespace qm::agents
