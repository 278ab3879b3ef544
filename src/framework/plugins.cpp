// The plug-ins: shell open, file system (registered, serves nothing), file
// dialogs, desktop notifications and global shortcuts.
#include <fmt/format.h>

#include <cctype>

#include "framework/app_internal.h"
#include "framework/call_args.h"
#include "framework/global_shortcut.h"
#include "util/text.h"

namespace tessaryn::framework {

namespace {

GtkWindow* parent_of(App& app, const std::string& label) {
  auto w = app.impl().find(label);
  return w && w->window ? GTK_WINDOW(w->window) : nullptr;
}

const nlohmann::json& options_of(const Invocation& call) {
  static const nlohmann::json empty = nlohmann::json::object();
  auto it = call.args.find("options");
  return it != call.args.end() && it->is_object() ? *it : empty;
}

// --- shell ---------------------------------------------------------------

class ShellPlugin : public Plugin {
 public:
  std::string name() const override { return "shell"; }
  bool handle(App&, std::string_view cmd, Invocation& call) override {
    if (cmd != "open") return false;
    std::string url = text_arg(call.args, cmd, "path");
    std::string l = ascii_lower(url);
    // Web links only: no files, no programs.
    bool web = l.rfind("http://", 0) == 0 || l.rfind("https://", 0) == 0 || l.rfind("mailto:", 0) == 0 ||
               l.rfind("tel:", 0) == 0;
    if (!web || url.find_first_of("\r\n") != std::string::npos) {
      call.responder.reject(fmt::format("Scope not defined for URL `{}`: only web links are opened", url));
      return true;
    }
    auto* r = new Responder(call.responder);
    g_app_info_launch_default_for_uri_async(
        url.c_str(), nullptr, nullptr,
        [](GObject*, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Responder> resp(static_cast<Responder*>(data));
          GError* err = nullptr;
          if (g_app_info_launch_default_for_uri_finish(res, &err)) {
            resp->resolve(nullptr);
          } else {
            resp->reject(fmt::format("Failed to open: {}", err ? err->message : "unknown error"));
            if (err) g_error_free(err);
          }
        },
        r);
    return true;
  }
};

// --- file system -----------------------------------------------------------

class FsPlugin : public Plugin {
 public:
  std::string name() const override { return "fs"; }
  bool handle(App&, std::string_view, Invocation&) override { return false; }
};

// --- dialogs -------------------------------------------------------------

struct DialogCall {
  Responder responder;
  bool multiple = false;
  bool save = false;
};

void add_filters(GtkFileChooser* chooser, std::string_view cmd, const nlohmann::json& options) {
  auto it = options.find("filters");
  if (it == options.end() || !it->is_array()) return;
  for (const auto& f : *it) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, optional_text(f, cmd, "options", "name", "Files").c_str());
    auto exts = f.find("extensions");
    if (exts != f.end() && exts->is_array()) {
      for (const auto& e : *exts) {
        if (!e.is_string()) continue;
        std::string ext = e.get<std::string>();
        gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
        std::string up = ext;
        for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (up != ext) gtk_file_filter_add_pattern(filter, ("*." + up).c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
  nlohmann::json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (call->multiple) {
      result = nlohmann::json::array();
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* n = names; n; n = n->next) {
        result.push_back(static_cast<char*>(n->data));
        g_free(n->data);
      }
      g_slist_free(names);
    } else if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
      result = name;
      g_free(name);
    }
  }
  call->responder.resolve(result);
  g_object_unref(dialog);
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
  call->responder.resolve(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

class DialogPlugin : public Plugin {
 public:
  std::string name() const override { return "dialog"; }
  bool handle(App& app, std::string_view cmd, Invocation& call) override {
    const nlohmann::json& o = options_of(call);
    GtkWindow* parent = parent_of(app, call.window_label);
    if (cmd == "open" || cmd == "save") {
      bool save = cmd == "save";
      bool directory = !save && optional_flag(o, cmd, "options", "directory", false);
      GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                    : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
      std::string title = optional_text(o, cmd, "options", "title",
                                        save        ? "Save File"
                                        : directory ? "Select Folder"
                                                    : "Open File");
      GtkFileChooserNative* d =
          gtk_file_chooser_native_new(title.c_str(), parent, action, save ? "_Save" : "_Open", "_Cancel");
      auto* chooser = GTK_FILE_CHOOSER(d);
      bool multiple = !save && optional_flag(o, cmd, "options", "multiple", false);
      gtk_file_chooser_set_select_multiple(chooser, multiple);
      if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (auto dp = o.find("defaultPath"); dp != o.end() && dp->is_string()) {
        std::string p = dp->get<std::string>();
        if (g_file_test(p.c_str(), G_FILE_TEST_IS_DIR)) {
          gtk_file_chooser_set_current_folder(chooser, p.c_str());
        } else if (save) {
          gchar* base = g_path_get_basename(p.c_str());
          gchar* dir = g_path_get_dirname(p.c_str());
          if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
          gtk_file_chooser_set_current_name(chooser, base);
          g_free(base);
          g_free(dir);
        } else {
          gtk_file_chooser_set_filename(chooser, p.c_str());
        }
      }
      if (!directory) add_filters(chooser, cmd, o);
      auto* dc = new DialogCall{call.responder, multiple, save};
      g_signal_connect(d, "response", G_CALLBACK(on_chooser_response), dc);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
      return true;
    }
    if (cmd == "message" || cmd == "ask" || cmd == "confirm") {
      std::string message = optional_text(call.args, cmd, "message", "message", "");
      GtkButtonsType buttons = cmd == "message" ? GTK_BUTTONS_OK
                               : cmd == "ask"   ? GTK_BUTTONS_YES_NO
                                                : GTK_BUTTONS_OK_CANCEL;
      std::string kind = optional_text(o, cmd, "options", "kind", "info");
      GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                            : kind == "warning" ? GTK_MESSAGE_WARNING
                                                : (cmd == "message" ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION);
      GtkWidget* d =
          gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, buttons, "%s", message.c_str());
      if (auto t = o.find("title"); t != o.end() && t->is_string())
        gtk_window_set_title(GTK_WINDOW(d), t->get<std::string>().c_str());
      auto* dc = new DialogCall{call.responder, false, false};
      g_signal_connect(d, "response", G_CALLBACK(on_message_response), dc);
      gtk_widget_show_all(d);
      return true;
    }
    return false;
  }
};

// --- notifications ---------------------------------------------------------

class NotificationPlugin : public Plugin {
 public:
  std::string name() const override { return "notification"; }
  bool handle(App& app, std::string_view cmd, Invocation& call) override {
    if (cmd == "is_permission_granted") {
      call.responder.resolve(true);
    } else if (cmd == "request_permission" || cmd == "permission_state" || cmd == "check_permissions") {
      call.responder.resolve("granted");
    } else if (cmd == "notify" || cmd == "show") {
      const nlohmann::json& o = options_of(call);
      std::string title = optional_text(o, cmd, "options", "title", "");
      std::string body = optional_text(o, cmd, "options", "body", "");
      if (title.empty()) {
        call.responder.reject("invalid args `options` for command `notify`: a title is needed");
        return true;
      }
      call.responder.answer(app.notify(title, body));
    } else {
      return false;
    }
    return true;
  }
};

// --- global shortcuts --------------------------------------------------------

class GlobalShortcutPlugin : public Plugin {
 public:
  std::string name() const override { return "global-shortcut"; }
  bool handle(App& app, std::string_view cmd, Invocation& call) override {
    if (cmd != "register" && cmd != "unregister" && cmd != "is_registered") return false;
    std::string text = text_arg(call.args, cmd, "shortcut");
    if (cmd == "is_registered") {
      call.responder.resolve(app.global_shortcut().is_registered(text));
      return true;
    }
    if (cmd == "unregister") {
      auto st = app.global_shortcut().unregister(text);
      if (st.ok())
        call.responder.resolve(text);
      else
        call.responder.reject(st.error().to_string());
      return true;
    }
    std::string label = call.window_label;
    std::string id = nlohmann::json(text).dump();
    App* a = &app;
    auto st = app.global_shortcut().register_shortcut(text, [a, label, id](const Accelerator&, ShortcutState s) {
      std::string script = "window.__TESSARYN__&&window.__TESSARYN__._shortcut(" + id + ",\"" +
                           (s == ShortcutState::Pressed ? "Pressed" : "Released") + "\");";
      a->impl().eval_now(a->impl().find(label), script);
    });
    if (st.ok())
      call.responder.resolve(text);
    else
      call.responder.reject(st.error().to_string());
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> shell_plugin() { return std::make_unique<ShellPlugin>(); }
std::unique_ptr<Plugin> fs_plugin() { return std::make_unique<FsPlugin>(); }
std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<DialogPlugin>(); }
std::unique_ptr<Plugin> notification_plugin() { return std::make_unique<NotificationPlugin>(); }
std::unique_ptr<Plugin> global_shortcut_plugin() { return std::make_unique<GlobalShortcutPlugin>(); }

}  // namespace tessaryn::framework
