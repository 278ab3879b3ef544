// The program's own page commands: matched by name on the main thread, each
// run as its own task on the runtime's pool.
#pragma once

#include <functional>
#include <span>
#include <string_view>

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

// Every command the page may call by name.
std::span<const Command> command_table();

// The dispatcher handed to the framework: false when the name is unknown,
// otherwise the command is started as a task and true returned at once.
bool invoke_handler(framework::App& app, framework::Invocation& call);

// The same against a given table (tests).
bool dispatch(std::span<const Command> table, framework::App& app, framework::Invocation& call);

}  // namespace tessaryn::commands
