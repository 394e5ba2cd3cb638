/*
 * Decides which platform operations a page may call, by looking the full operation name up in a
 * fixed table. The table is written as groups of short names and flattened once into a set of
 * complete names. Whatever is not listed is refused, and both known windows share the same list.
 */
#include "ipc/access.h"

#include <set>
#include <string>

namespace parlova {
namespace {

// Built on the first call and only read afterwards; the language makes that first initialization
// happen once even with several threads. The transparent std::less<> lets a string_view be looked
// up without making a std::string.
const std::set<std::string, std::less<>>& admitted() {
  static const std::set<std::string, std::less<>> table = [] {
    struct Group {
      const char* name;
      std::initializer_list<const char*> operations;
    };
    // An entry here opens the operation to both windows. Names count only within their group:
    // "open" is listed under dialog and under shell, and each needs its own entry.
    const Group groups[] = {
        {"app",
         {"bundle_type", "identifier", "name", "version", "platform_version", "register_listener", "remove_listener",
          "supports_multiple_windows"}},
        {"autostart", {"enable", "disable"}},
        {"dialog", {"message", "open", "save"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"global-shortcut", {"is_registered", "register", "unregister"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
          "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu", "set_as_window_menu",
          "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
        {"notification",
         {"batch", "cancel", "is_permission_granted", "request_permission", "list_channels", "create_channel",
          "delete_channel", "get_active", "get_pending", "remove_active", "notify", "show", "register_action_types",
          "register_listener", "remove_listener"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"resources", {"close"}},
        {"shell", {"open"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
          "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"webview", {"get_all_webviews", "toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
          "inner_position", "inner_size", "outer_position", "outer_size", "primary_monitor", "monitor_from_point",
          "scale_factor", "scene_identifier", "theme", "title", "is_always_on_top", "is_closable", "is_decorated",
          "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
          "is_minimized", "is_resizable", "is_visible", "close", "hide", "show", "maximize", "minimize",
          "toggle_maximize", "unmaximize", "set_focus", "set_size", "start_dragging", "start_resize_dragging"}},
    };
    std::set<std::string, std::less<>> names;
    for (const auto& g : groups)
      for (const char* op : g.operations) names.insert(std::string("plugin:") + g.name + "|" + op);
    return names;
  }();
  return table;
}

}  // namespace

bool is_known_window(std::string_view window) { return window == "main" || window == "widget"; }

bool access_table_admits(std::string_view operation, std::string_view window) {
  // The window is checked first, so an unknown one is refused whatever the operation.
  return is_known_window(window) && admitted().count(operation) > 0;
}

}  // namespace parlova
