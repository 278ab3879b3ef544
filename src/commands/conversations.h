// The conversation commands: the stored chat threads and their messages.
#pragma once

#include <span>

#include "commands/command.h"

namespace tessaryn::commands {

std::span<const CommandSpec> conversation_commands();

}  // namespace tessaryn::commands
