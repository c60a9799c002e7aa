/*
 * Gives each tool's display name, executable and install page; the lookups compare with kCodex
 * alone, so an unknown name gets the answers for kClaudeCode instead of an error.
 */
#include "internal/launch/launch.h"

namespace mirefold::launch {

const std::vector<Tool>& AllTools() {
  static const std::vector<Tool> kTools = {Tool(kClaudeCode), Tool(kCodex)};
  return kTools;
}

std::string_view DisplayName(std::string_view tool) { return tool == kCodex ? "Codex" : "Claude Code"; }

std::string_view Executable(std::string_view tool) { return tool == kCodex ? kCodex : kClaudeCode; }

std::string_view InstallURL(std::string_view tool) {
  return tool == kCodex ? "https://github.com/openai/codex" : "https://docs.anthropic.com/en/docs/claude-code/setup";
}

}  // namespace mirefold::launch
