#include "commands/dispatcher.h"

#include <vector>

#include "runtime/runtime.h"

namespace tessaryn::commands {

std::span<const Command> command_table() {
  // The command groups add their entries here.
  static const std::vector<Command> table;
  return table;
}

bool dispatch(std::span<const Command> table, framework::App& app, framework::Invocation& call) {
  for (const auto& c : table) {
    if (c.name.size() != call.command.size() || c.name != call.command) continue;
    framework::App* a = &app;
    runtime::spawn([a, fn = c.run, inv = std::move(call)]() mutable { fn(*a, std::move(inv)); });
    return true;
  }
  return false;
}

bool invoke_handler(framework::App& app, framework::Invocation& call) { return dispatch(command_table(), app, call); }

}  // namespace tessaryn::commands
