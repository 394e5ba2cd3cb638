#include "ipc/bridge.h"

namespace parlova {
namespace {

// Window operations act on the calling window; without a native window (headless) they
// succeed and do nothing.
template <class F>
CommandBody on_calling_window(F action) {
  return [action](Invocation& inv) -> Json {
    NativeWindow* w = inv.app().windows().window(inv.window_label());
    if (!w) return nullptr;
    return action(*w, inv);
  };
}

template <class F>
CommandBody query_calling_window(F query) {
  return [query](Invocation& inv) -> Json {
    NativeWindow* w = inv.app().windows().window(inv.window_label());
    if (!w) return false;
    return query(*w);
  };
}

}  // namespace

void register_platform_operations(Bridge& bridge) {
  bridge.add_platform_operation("plugin:event|emit", [](Invocation& inv) -> Json {
    auto event = inv.arg<std::string>("event");
    if (!is_valid_event_name(event)) fail("invalid event name");
    inv.app().emit(event, inv.opt<Json>("payload").value_or(nullptr));
    return nullptr;
  });
  bridge.add_platform_operation("plugin:event|emit_to", [](Invocation& inv) -> Json {
    auto event = inv.arg<std::string>("event");
    if (!is_valid_event_name(event)) fail("invalid event name");
    // Every window reads the one stream; each page filters nothing, so a targeted event
    // reaches all windows like a broadcast.
    inv.app().emit(event, inv.opt<Json>("payload").value_or(nullptr));
    return nullptr;
  });
  // Pages receive events from the stream; registration is kept on the page's side.
  bridge.add_platform_operation("plugin:event|listen", [](Invocation&) -> Json { return nullptr; });
  bridge.add_platform_operation("plugin:event|unlisten", [](Invocation&) -> Json { return nullptr; });

  bridge.add_platform_operation("plugin:window|show", on_calling_window([](NativeWindow& w, Invocation&) -> Json {
                                  w.show();
                                  return nullptr;
                                }));
  bridge.add_platform_operation("plugin:window|hide", on_calling_window([](NativeWindow& w, Invocation&) -> Json {
                                  w.hide();
                                  return nullptr;
                                }));
  bridge.add_platform_operation("plugin:window|close", on_calling_window([](NativeWindow& w, Invocation&) -> Json {
                                  w.close();
                                  return nullptr;
                                }));
  bridge.add_platform_operation("plugin:window|minimize",
                                on_calling_window([](NativeWindow& w, Invocation&) -> Json {
                                  w.minimize();
                                  return nullptr;
                                }));
  bridge.add_platform_operation("plugin:window|maximize",
                                on_calling_window([](NativeWindow& w, Invocation&) -> Json {
                                  w.maximize();
                                  return nullptr;
                                }));
  bridge.add_platform_operation("plugin:window|unmaximize",
                                on_calling_window([](NativeWindow& w, Invocation&) -> Json {
                                  w.unmaximize();
                                  return nullptr;
                                }));
  bridge.add_platform_operation("plugin:window|toggle_maximize",
                                on_calling_window([](NativeWindow& w, Invocation&) -> Json {
                                  if (w.is_maximized())
                                    w.unmaximize();
                                  else
                                    w.maximize();
                                  return nullptr;
                                }));
  bridge.add_platform_operation("plugin:window|set_focus",
                                on_calling_window([](NativeWindow& w, Invocation&) -> Json {
                                  w.set_focus();
                                  return nullptr;
                                }));
  bridge.add_platform_operation("plugin:window|start_dragging",
                                on_calling_window([](NativeWindow& w, Invocation&) -> Json {
                                  w.start_dragging();
                                  return nullptr;
                                }));
  bridge.add_platform_operation("plugin:window|set_size",
                                on_calling_window([](NativeWindow& w, Invocation& inv) -> Json {
                                  w.set_size(inv.arg<double>("width"), inv.arg<double>("height"));
                                  return nullptr;
                                }));
  bridge.add_platform_operation("plugin:window|is_visible",
                                query_calling_window([](NativeWindow& w) -> Json { return w.is_visible(); }));
  bridge.add_platform_operation("plugin:window|is_maximized",
                                query_calling_window([](NativeWindow& w) -> Json { return w.is_maximized(); }));
  bridge.add_platform_operation("plugin:window|is_minimized",
                                query_calling_window([](NativeWindow& w) -> Json { return w.is_minimized(); }));
}

}  // namespace parlova
