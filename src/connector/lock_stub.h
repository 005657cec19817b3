// Stand-in for the agent-files lock until the shared one is merged.
#pragma once
#include <filesystem>
#include "common/result.h"
namespace qm::agents {
struct StubLock {};
inline Result<StubLock> lock_agent_files(const std::filesystem::path&) { return StubLock{}; }
}  // namespace qm::agents
