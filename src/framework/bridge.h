// The page object every window gets before its own scripts run.
#pragma once

#include <string>
#include <string_view>

namespace tessaryn::framework {

// The script defining window.__TESSARYN__ for the window with this label.
std::string bridge_script(std::string_view window_label);

// JS expression delivering an event to the page's listeners.
std::string event_dispatch_script(std::string_view event, const std::string& payload_json);

}  // namespace tessaryn::framework
