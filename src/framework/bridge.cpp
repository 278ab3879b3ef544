#include "framework/bridge.h"

#include <nlohmann/json.hpp>

#include "framework/ipc.h"

namespace tessaryn::framework {

namespace {

// window.__TESSARYN__:
//   invoke(cmd, args)                 -> Promise; rejects with the native side's
//                                        answer (a string for every framework error)
//   event.listen(name, handler)       -> Promise<unlisten function>; handler({event, id, payload})
//   event.once / event.unlisten(name, id) / event.emit(name, payload) / event.emitTo(label, name, payload)
//   window.label, window.getCurrent() -> the current window: hide, show, close, setFocus,
//                                        setSize({width,height}), setPosition({x,y}), outerPosition(),
//                                        outerSize(), innerPosition(), innerSize(), scaleFactor(),
//                                        isVisible(), isMaximized(), isMinimized(), title(),
//                                        onCloseRequested(handler) (handler(e); e.preventDefault() keeps
//                                        the window, otherwise it closes); sizes are logical pixels
//   dialog.open(options) / save(options) / message(text, options) / ask / confirm
//   shell.open(url)
//   notification.isPermissionGranted() / requestPermission() / sendNotification({title, body})
//   globalShortcut.register(shortcut, handler({shortcut, state: "Pressed"|"Released"})),
//                  unregister(shortcut), isRegistered(shortcut)
//   app.getName() / getVersion() / getIdentifier()
//   convertFileSrc(path[, "file"])    -> the asset-protocol URL of a local file, or with
//                                        "file" its file: URL (audio and video play only so)
constexpr const char* kBridge = R"JS(
(function () {
  if (window.__TESSARYN__) return;
  var LABEL = __LABEL__;
  var TOO_BIG = __TOO_BIG__;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers.tessaryn;

  function invoke(cmd, args) {
    if (!port) return Promise.reject("IPC bridge unavailable");
    var text;
    try {
      text = JSON.stringify({ cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    } catch (e) {
      return Promise.reject("invalid arguments: " + e);
    }
    // What the native side would refuse anyway, without the cost of sending it.
    if (text.length > TOO_BIG[0]) return Promise.reject(TOO_BIG[1]);
    // Answers come as the text of a refused reply, which the web view
    // carries as plain text; any other outcome is the web view's own.
    return port.postMessage(text).then(function () {
      throw "IPC answer missing";
    }, function (e) {
      var r;
      try {
        r = JSON.parse(e.message);
      } catch (_) {
        throw String(e && e.message ? e.message : e);
      }
      if (r.ok) return r.value;
      throw r.error;
    });
  }

  var listeners = new Map();
  var nextId = 1;
  function removeLocal(event, id) {
    var m = listeners.get(event);
    if (!m) return false;
    var had = m.delete(id);
    if (m.size === 0) listeners.delete(event);
    return had;
  }
  function unlisten(event, id) {
    if (!removeLocal(event, id)) return Promise.resolve();
    return invoke("plugin:event|unlisten", { event: event, eventId: id }).catch(function () {});
  }
  function listen(event, handler) {
    var id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return invoke("plugin:event|listen", { event: event, handler: id }).then(
      function () { return function () { return unlisten(event, id); }; },
      function (e) { removeLocal(event, id); throw e; });
  }
  function once(event, handler) {
    var off = null;
    return listen(event, function (e) {
      if (off) off();
      handler(e);
    }).then(function (f) { off = f; return f; });
  }
  function dispatch(msg) {
    var m = listeners.get(msg.event);
    if (!m) return;
    Array.from(m.entries()).forEach(function (entry) {
      try {
        entry[1]({ event: msg.event, id: entry[0], windowLabel: LABEL, payload: msg.payload });
      } catch (e) {
        console.error(e);
      }
    });
  }

  function currentWindow(label) {
    function call(name, extra) {
      var args = { label: label };
      if (extra) for (var k in extra) args[k] = extra[k];
      return invoke("plugin:window|" + name, args);
    }
    return {
      label: label,
      hide: function () { return call("hide"); },
      show: function () { return call("show"); },
      close: function () { return call("close"); },
      setFocus: function () { return call("set_focus"); },
      setSize: function (s) { return call("set_size", { value: { width: s.width, height: s.height } }); },
      setPosition: function (p) { return call("set_position", { value: { x: p.x, y: p.y } }); },
      outerPosition: function () { return call("outer_position"); },
      outerSize: function () { return call("outer_size"); },
      innerPosition: function () { return call("inner_position"); },
      innerSize: function () { return call("inner_size"); },
      scaleFactor: function () { return call("scale_factor"); },
      isVisible: function () { return call("is_visible"); },
      isMaximized: function () { return call("is_maximized"); },
      isMinimized: function () { return call("is_minimized"); },
      title: function () { return call("title"); },
      onCloseRequested: function (handler) {
        var self = this;
        return listen("tessaryn://close-requested", function (e) {
          var ev = { defaultPrevented: false, preventDefault: function () { this.defaultPrevented = true; } };
          Promise.resolve(handler(ev)).then(function () {
            if (!ev.defaultPrevented) return self.close();
          });
        });
      }
    };
  }

  var shortcutHandlers = new Map();

  var api = {
    invoke: invoke,
    convertFileSrc: function (path, protocol) {
      if (protocol === "file")
        return "file://" + String(path).split("/").map(encodeURIComponent).join("/");
      return "asset://localhost/" + encodeURIComponent(path);
    },
    event: {
      listen: listen,
      once: once,
      unlisten: unlisten,
      emit: function (event, payload) { return invoke("plugin:event|emit", { event: event, payload: payload }); },
      emitTo: function (target, event, payload) {
        return invoke("plugin:event|emit_to", { target: target, event: event, payload: payload });
      }
    },
    window: {
      label: LABEL,
      getCurrent: function () { return currentWindow(LABEL); },
      getByLabel: function (label) { return currentWindow(label); }
    },
    dialog: {
      open: function (o) { return invoke("plugin:dialog|open", { options: o || {} }); },
      save: function (o) { return invoke("plugin:dialog|save", { options: o || {} }); },
      message: function (m, o) { return invoke("plugin:dialog|message", { message: String(m), options: o || {} }); },
      ask: function (m, o) { return invoke("plugin:dialog|ask", { message: String(m), options: o || {} }); },
      confirm: function (m, o) { return invoke("plugin:dialog|confirm", { message: String(m), options: o || {} }); }
    },
    shell: {
      open: function (url) { return invoke("plugin:shell|open", { path: String(url) }); }
    },
    notification: {
      isPermissionGranted: function () { return invoke("plugin:notification|is_permission_granted"); },
      requestPermission: function () { return invoke("plugin:notification|request_permission"); },
      sendNotification: function (n) {
        if (typeof n === "string") n = { title: n };
        return invoke("plugin:notification|notify", { options: n });
      }
    },
    globalShortcut: {
      register: function (shortcut, handler) {
        return invoke("plugin:global-shortcut|register", { shortcut: String(shortcut) }).then(function (id) {
          shortcutHandlers.set(id, handler);
        });
      },
      unregister: function (shortcut) {
        return invoke("plugin:global-shortcut|unregister", { shortcut: String(shortcut) }).then(function (id) {
          shortcutHandlers.delete(id);
        });
      },
      isRegistered: function (shortcut) {
        return invoke("plugin:global-shortcut|is_registered", { shortcut: String(shortcut) });
      }
    },
    app: {
      getName: function () { return invoke("plugin:app|name"); },
      getVersion: function () { return invoke("plugin:app|version"); },
      getIdentifier: function () { return invoke("plugin:app|identifier"); }
    },
    _dispatch: dispatch,
    _shortcut: function (id, state) {
      var h = shortcutHandlers.get(id);
      if (h) {
        try { h({ shortcut: id, state: state }); } catch (e) { console.error(e); }
      }
    }
  };
  Object.freeze(api.event);
  Object.freeze(api.window);
  Object.defineProperty(window, "__TESSARYN__", { value: Object.freeze(api), writable: false, configurable: false });
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view window_label) {
  std::string s = kBridge;
  std::string label = nlohmann::json(std::string(window_label)).dump();
  auto pos = s.find("__LABEL__");
  s.replace(pos, 9, label);
  nlohmann::json too_big = {kMaxIpcMessageBytes, message_too_large().to_string()};
  pos = s.find("__TOO_BIG__");
  s.replace(pos, 11, too_big.dump());
  return s;
}

std::string event_dispatch_script(std::string_view event, const std::string& payload_json) {
  std::string ev = nlohmann::json(std::string(event)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "window.__TESSARYN__&&window.__TESSARYN__._dispatch({event:" + ev + ",payload:" + payload_json + "});";
}

}  // namespace tessaryn::framework
