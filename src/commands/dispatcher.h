// The program's own page commands: matched by name on the main thread, each
// run as its own task on the runtime's pool.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "commands/command.h"
#include "framework/app.h"
#include "framework/ipc.h"

namespace tessaryn::commands {

// The body of one command, run on a pool thread; it answers through
// call.responder exactly once.
using CommandFn = std::function<void(framework::App& app, framework::Invocation call)>;

struct Command {
  std::string_view name;
  CommandFn run;
};

// Every command the page may call, with its body.
std::span<const CommandSpec> command_specs();
// The entry of that exact name (case-sensitive), or nullptr.
const CommandSpec* find_command(std::string_view name);

// Reads nothing itself: checks that the injected values the command needs
// are there, runs the body and returns its answer. Never throws.
Reply execute(const CommandSpec& spec, const Call& call);

// Every command, bound to the framework: the task takes the state, the
// application handle and the calling window from the App and answers the page.
std::span<const Command> command_table();

// The dispatcher handed to the framework: false when the name is unknown,
// otherwise the command is started as a task and true returned at once.
bool invoke_handler(framework::App& app, framework::Invocation& call);

// The same against a given table (tests).
bool dispatch(std::span<const Command> table, framework::App& app, framework::Invocation& call);

}  // namespace tessaryn::commands
