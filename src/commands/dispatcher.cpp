#include "commands/dispatcher.h"

#include <fmt/format.h>

#include <exception>
#include <vector>

#include "commands/capture.h"
#include "commands/conversations.h"
#include "commands/database.h"
#include "commands/ingestion.h"
#include "commands/notification.h"
#include "commands/rag.h"
#include "commands/search.h"
#include "commands/settings.h"
#include "commands/watcher.h"
#include "runtime/runtime.h"

namespace tessaryn::commands {

std::span<const CommandSpec> command_specs() {
  static const std::vector<CommandSpec> all = [] {
    std::vector<CommandSpec> out;
    for (auto group :
         {database_commands(), conversation_commands(), rag_commands(), search_commands(), ingestion_commands(),
          watcher_commands(), capture_commands(), settings_commands(), notification_commands()})
      out.insert(out.end(), group.begin(), group.end());
    return out;
  }();
  return all;
}

const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : command_specs()) {
    if (spec.name.size() == name.size() && spec.name == name) return &spec;
  }
  return nullptr;
}

Reply execute(const CommandSpec& spec, const Call& call) {
  auto missing = [&](const char* what) {
    return AppError::other(fmt::format("Command {} cannot run: the {} is not set up", spec.name, what));
  };
  if ((spec.needs & kNeedsState) && !call.state) return missing("application state");
  if ((spec.needs & kNeedsHandle) && !call.handle) return missing("application handle");
  if ((spec.needs & kNeedsDesktop) && !call.desktop) return missing("window system");
  // A body that throws would leave the page's call to the framework's own
  // text; the answer here names the command instead.
  try {
    return spec.body(call);
  } catch (const std::exception& e) {
    return AppError::other(fmt::format("Command {} failed: {}", spec.name, e.what()));
  } catch (...) {
    return AppError::other(fmt::format("Command {} failed", spec.name));
  }
}

std::span<const Command> command_table() {
  static const std::vector<Command> table = [] {
    std::vector<Command> out;
    for (const auto& spec : command_specs()) {
      const CommandSpec* s = &spec;
      out.push_back({spec.name, [s](framework::App& app, framework::Invocation inv) {
                       Call call{Args(s->name, inv.args), app.state<AppState>(), app.state<AppHandle>(),
                                 framework_desktop(app), inv.window_label};
                       Reply r = execute(*s, call);
                       if (r.ok())
                         inv.responder.resolve(std::move(r).value());
                       else
                         inv.responder.reject(r.error().to_string());
                     }});
    }
    return out;
  }();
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
