// The settings and API-key commands: read and replace the settings record,
// prove a key with one small request, show or remove the stored key. Every
// change is saved at once.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/state/app_state.h"
#include "commands/command.h"
#include "error/result.h"
#include "settings/settings.h"

namespace tessaryn::commands {

// "****" and the last 4 characters of a key longer than 8 characters, else "****".
std::string mask_api_key(std::string_view key);
// The page's form of a key that means "keep the stored key".
bool is_masked_key(std::string_view key);

// A copy of the settings with the key masked.
Settings get_settings(const AppState& state);
// Replaces the record; watched_folders and auto_ingest_enabled stay, a masked
// key keeps the stored one, a new key text rebuilds the client.
Status update_settings(AppState& state, Settings incoming);
// One test request with the key; on success the key is stored and used.
Status validate_api_key(AppState& state, const std::string& api_key);
std::optional<std::string> get_api_key_unmasked(const AppState& state);
Status clear_api_key(AppState& state);

// The key test alone (no state touched): success or the error the page sees.
Status test_api_key(const std::string& api_key);

std::span<const CommandSpec> settings_commands();

}  // namespace tessaryn::commands
