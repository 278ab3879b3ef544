#include "app/run.h"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "app/env_file.h"
#include "app/framework_handle.h"
#include "app/setup.h"
#include "app/tray.h"
#include "commands/dispatcher.h"
#include "commands/notification.h"
#include "config/app_context.h"
#include "framework/app.h"
#include "llm/client.h"
#include "notifications/window.h"
#include "rag/answer.h"
#include "rag/engine.h"
#include "runtime/runtime.h"
#include "util/file.h"
#include "util/log.h"

namespace tessaryn {

namespace {

constexpr std::size_t kContextStack = 8u << 20;

struct ContextJob {
  std::shared_ptr<config::AppContext> ctx;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->ctx = std::make_shared<config::AppContext>(config::build_app_context());
  return nullptr;
}

// Start-up builds the context on a thread of its own with an 8 MiB stack and
// waits for it; a thread that cannot be started ends start-up like a failed build.
std::shared_ptr<config::AppContext> build_context_on_large_stack() {
  ContextJob job;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return nullptr;
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t t;
  int rc = pthread_create(&t, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return nullptr;
  pthread_join(t, nullptr);
  return job.ctx;
}

framework::Context to_framework(std::shared_ptr<config::AppContext> ac) {
  framework::Context fc;
  const auto& c = ac->config;
  fc.product_name = c.product_name;
  fc.version = c.version;
  fc.identifier = c.identifier;
  fc.windows = c.windows;
  fc.asset = [ac](std::string_view key) -> std::optional<framework::Asset> {
    auto served = ac->serve(key);
    if (!served) return std::nullopt;
    return framework::Asset{std::move(served->bytes), std::move(served->content_type), std::move(served->csp)};
  };
  fc.check_command = [ac](std::string_view command, std::string_view label, bool from_app_origin) {
    return ac->acl.check(command, label, from_app_origin);
  };
  const auto& ap = c.security.asset_protocol;
  fc.asset_scope = ap.enabled ? ap.scope : std::vector<std::string>{};
  fc.default_icon = ac->default_window_icon;
  return fc;
}

// Test hooks, present only under --automation: let the end-to-end tests make
// the native side act (an event, a pop-up) and read window geometry.
bool automation_handler(framework::App& app, framework::Invocation& call) {
  const std::string& cmd = call.command;
  if (cmd.rfind("automation_", 0) != 0) return commands::invoke_handler(app, call);
  const auto& r = call.responder;
  if (cmd == "automation_emit") {
    // With "count", that many at once, each payload carrying its place: a burst.
    const std::string event = call.args.value("event", std::string("automation"));
    const auto payload = call.args.value("payload", nlohmann::json());
    const int count = call.args.value("count", 0);
    if (count <= 0) app.emit(event, payload);
    for (int i = 0; i < count; ++i) app.emit(event, nlohmann::json{{"i", i}, {"payload", payload}});
    r.resolve(nullptr);
  } else if (cmd == "automation_open_popup") {
    notifications::NotificationContent c;
    c.title = call.args.value("title", std::string("Test"));
    c.message = call.args.value("message", std::string());
    framework::App* a = &app;
    runtime::spawn([a, c = std::move(c), r]() mutable { r.answer(notifications::create_notification_window(*a, c)); });
  } else if (cmd == "automation_take_notification") {
    auto c = notifications::take_notification_content(call.args.value("label", std::string()));
    r.resolve(c ? nlohmann::json(notifications::to_json(*c)) : nlohmann::json(nullptr));
  } else if (cmd == "automation_windows") {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& label : app.window_labels()) {
      framework::WindowHandle w(&app, label);
      auto pos = w.outer_position();
      auto size = w.inner_size();
      auto title = w.title();
      auto max = w.is_maximized();
      auto vis = w.is_visible();
      if (!pos.ok() || !size.ok() || !title.ok() || !max.ok() || !vis.ok()) continue;
      out.push_back({{"label", label},
                     {"title", title.value()},
                     {"x", pos.value().x},
                     {"y", pos.value().y},
                     {"width", size.value().width},
                     {"height", size.value().height},
                     {"maximized", max.value()},
                     {"visible", vis.value()}});
    }
    r.resolve(out);
  } else if (cmd == "automation_tray_menu") {
    r.resolve(nullptr);
    on_tray_menu_event(app, call.args.value("id", std::string()));
  } else if (cmd == "automation_busy") {
    // A task that outlives any test, so exit is seen not to wait for workers.
    runtime::spawn([] { std::this_thread::sleep_for(std::chrono::minutes(10)); });
    r.resolve(nullptr);
  } else if (cmd == "automation_model_numbers") {
    // The numbers that cross the model service under the user's locale: an
    // answer asked at the answer temperature, and a question's embedding.
    runtime::spawn([r, key = call.args.value("key", std::string("automation-key"))] {
      llm::LlmClient client(key);
      auto answer = rag::generate_response(client, "How warm was it?", {{1, "Notes", "Warm.", 2, 12.5}}, {},
                                           std::nullopt, std::nullopt, rag::kAnswerTemperature);
      if (!answer.ok()) return r.reject(answer.error().to_string());
      auto vectors = client.embed_texts({"How warm was it?"});
      if (!vectors.ok()) return r.reject(vectors.error().to_string());
      const char* locale = std::setlocale(LC_ALL, nullptr);
      r.resolve({{"locale", locale ? locale : ""},
                 {"answer", answer->answer},
                 {"embedding", vectors->empty() ? std::vector<float>{} : vectors->front()}});
    });
  } else if (cmd == "automation_unmaximize" || cmd == "automation_maximize") {
    auto w = app.get_window(call.args.value("label", std::string("main")));
    if (!w)
      r.reject("no such window");
    else
      r.answer(cmd == "automation_maximize" ? w->maximize() : w->unmaximize());
  } else {
    return false;
  }
  return true;
}

// A later start on the same data folder handed over to this one: the main
// window comes back from the tray or from minimised, in front.
void on_second_start(framework::App& app) {
  if (Status shown = commands::focus_main_window(*commands::framework_desktop(app)); !shown.ok())
    log::get("tessaryn_lib")->warn("Failed to show the main window: {}", shown.error().message());
}

void fatal_line(const AppError& error) {
  std::fprintf(stderr, "Fatal: error while running Tessaryn: %s\n", error.to_string().c_str());
  std::fflush(stderr);
}

[[noreturn]] void end_process(int code) {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  // Background tasks end with the process; nothing waits for them.
  std::_Exit(code);
}

}  // namespace

int run(int argc, char** argv) {
  load_env_file();
  if (auto st = log::install_from_env(); !st.ok()) {
    std::fprintf(stderr, "Failed to install logging: %s\n", st.error().to_string().c_str());
    return 1;
  }
  log::get("tessaryn_lib")->info("Starting Tessaryn");
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });

  bool automation = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;

  framework::Builder builder;
  builder.plugin(framework::shell_plugin())
      .plugin(framework::fs_plugin())
      .plugin(framework::dialog_plugin())
      .plugin(framework::notification_plugin())
      .plugin(framework::global_shortcut_plugin());
  builder.setup(setup_app);
  builder.invoke_handler(automation ? framework::InvokeHandler(automation_handler)
                                    : framework::InvokeHandler(commands::invoke_handler));
  builder.automation(automation);
  // Closing the main window never ends the program; the tray's Exit does.
  builder.hide_on_close("main");

  auto ctx = build_context_on_large_stack();
  if (!ctx) {
    std::fprintf(stderr, "Fatal: the application context could not be built\n");
    end_process(1);
  }
  // One program per data folder. Without a folder there is no store either,
  // and the setup step says why.
  if (auto data_dir = user_data_dir(ctx->config.identifier); data_dir.ok() && make_private_dir(*data_dir).ok())
    builder.single_instance(*data_dir / "tessaryn.lock", on_second_start);
  // A start that fails once the display is there (the store, say) is also
  // shown in a window: started from a menu, nobody sees the line.
  bool told = false;
  builder.failed_start([&told](const AppError& error) {
    fatal_line(error);
    told = true;
    framework::show_error_window("Tessaryn", "Tessaryn could not start", error.to_string());
  });
  auto result = builder.run(to_framework(std::move(ctx)));
  if (!result.ok()) {
    if (!told) fatal_line(result.error());
    end_process(1);
  }
  end_process(result.value());
}

}  // namespace tessaryn
