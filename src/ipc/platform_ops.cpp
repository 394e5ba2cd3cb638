/*
 * Registers the handlers behind the page's `plugin:` commands: file dialogs, opening addresses,
 * notifications, events and window control. Handlers read their arguments from the Invocation, act
 * on the desktop, the event stream or a native window, and answer with Json, where null means
 * there is nothing to report. Window handlers are built by two wrappers that look the window up
 * first and supply the answer for a headless run, so the lambdas inside them can rely on a window
 * being there. Dialog handlers share a set of option readers and report a badly typed option as an
 * argument error naming the command.
 */
#include "ipc/access.h"
#include "ipc/bridge.h"

namespace parlova {
namespace {

// Window operations act on the window named by "label", else on the calling window;
// without a native window (headless) they succeed and do nothing.
NativeWindow* target_window(Invocation& inv) {
  // A label in the arguments wins over the caller's own. The result may be null, which the two
  // wrappers below turn into their headless answer.
  auto label = inv.opt<std::string>("label").value_or(inv.window_label());
  // Checked before the lookup, so that a mistyped label is an error in a headless run too, where a
  // null window alone would pass for success.
  if (!is_known_window(label)) fail("unknown window " + label);
  return inv.app().windows().window(label);
}

// Wraps an action on a window into a command body. The action is copied into the returned closure,
// because this function's argument is gone by the time a command arrives.
template <class F>
CommandBody on_calling_window(F action) {
  return [action](Invocation& inv) -> Json {
    NativeWindow* w = target_window(inv);
    // The page gets the same null as from an action like show or hide that has run. The action's
    // own arguments then go unread: `set_size` without a width succeeds when there is no window.
    if (!w) return nullptr;
    return action(*w, inv);
  };
}

// The same wrapping for yes-or-no questions. Without a window the answer is false instead of null,
// so the page gets a boolean in both cases.
template <class F>
CommandBody query_calling_window(F query) {
  return [query](Invocation& inv) -> Json {
    NativeWindow* w = target_window(inv);
    if (!w) return false;
    return query(*w);
  };
}

// Reads the `filters` list in the order given; an absent or null list means no filters. Type
// errors are left to the dialog handlers, whose catch blocks add the command's name.
std::vector<FileFilter> read_filters(const Json& options) {
  std::vector<FileFilter> filters;
  auto it = options.find("filters");
  if (it == options.end() || it->is_null()) return filters;
  for (const auto& f : read_json<std::vector<Json>>(*it)) {
    // contains() answers false for a number or a string, so without this check such an element
    // would pass as an empty filter.
    if (!f.is_object()) throw_invalid_type(f, "a filter");
    FileFilter filter;
    // Both keys are optional: {"extensions": ["png"]} gives an unnamed filter with one extension,
    // {"name": "Images"} a named one with an empty list.
    filter.name = f.contains("name") ? read_json<std::string>(f.at("name")) : "";
    if (f.contains("extensions")) filter.extensions = read_json<std::vector<std::string>>(f.at("extensions"));
    filters.push_back(std::move(filter));
  }
  return filters;
}

// Absent and null both read as the empty string, so the dialog cannot tell a missing title from an
// empty one.
std::string text_option(const Json& options, const char* key) {
  auto it = options.find(key);
  return it == options.end() || it->is_null() ? std::string() : read_json<std::string>(*it);
}

// Absent and null read as false. The tests stop at the first failure, so the iterator is not
// dereferenced when the key is missing.
bool flag_option(const Json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && !it->is_null() && read_json<bool>(*it);
}

// A missing `options` becomes an empty object, which lets each reader fall back to its default.
// Other types are refused here because the readers look their keys up in an object.
Json dialog_options(Invocation& inv) {
  auto options = inv.opt<Json>("options").value_or(Json::object());
  if (!options.is_object()) fail("invalid args `options` for command `" + inv.call().command + "`: expected an object");
  return options;
}

}  // namespace

// The handlers keep nothing of this function's scope and reach the application through the
// Invocation of each call.
void register_platform_operations(Bridge& bridge) {
  bridge.add_platform_operation("plugin:dialog|open", [](Invocation& inv) -> Json {
    auto options = dialog_options(inv);
    OpenDialogOptions o;
    // The readers do not know which command they serve, so its name is added in the catch. The
    // dialog opens after this block, hence a bad option is reported before anything appears on
    // screen.
    try {
      o.title = text_option(options, "title");
      o.multiple = flag_option(options, "multiple");
      o.directory = flag_option(options, "directory");
      o.default_path = text_option(options, "defaultPath");
      o.filters = read_filters(options);
    } catch (const JsonReadError& e) {
      fail(std::string("invalid args `options` for command `plugin:dialog|open`: ") + e.what());
    }
    auto picked = inv.app().desktop().open_dialog(o);
    // No result and an empty result give the same null. The test also guards front() below, which
    // needs at least one path.
    if (!picked || picked->empty()) return nullptr;
    // The shape follows the request, not the number of files: with `multiple`, one picked file
    // still arrives as an array of one, otherwise as a plain string.
    if (o.multiple) return *picked;
    return picked->front();
  });
  bridge.add_platform_operation("plugin:dialog|save", [](Invocation& inv) -> Json {
    auto options = dialog_options(inv);
    SaveDialogOptions o;
    try {
      o.title = text_option(options, "title");
      o.default_path = text_option(options, "defaultPath");
      o.filters = read_filters(options);
    } catch (const JsonReadError& e) {
      fail(std::string("invalid args `options` for command `plugin:dialog|save`: ") + e.what());
    }
    auto path = inv.app().desktop().save_dialog(o);
    // Both arms are spelled out as Json because a conditional needs one common type.
    return path ? Json(*path) : Json(nullptr);
  });
  bridge.add_platform_operation("plugin:dialog|message", [](Invocation& inv) -> Json {
    // The text is read with arg and so is required; title and kind have defaults.
    inv.app().desktop().message(inv.opt<std::string>("title").value_or("Parlova"), inv.arg<std::string>("message"),
                                inv.opt<std::string>("kind").value_or("info"));
    return nullptr;
  });
  // Pages may open web addresses in the browser, nothing else: a path or another scheme
  // would hand a launcher whatever the page chose.
  bridge.add_platform_operation("plugin:shell|open", [](Invocation& inv) -> Json {
    // `url` is preferred and `path` is the fallback. The fallback is read as a required argument,
    // so a call with neither is refused.
    auto url = inv.opt<std::string>("url");
    if (!url) url = inv.arg<std::string>("path");
    auto lower = *url;
    // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes;
    // hence the cast.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // rfind from position 0 can match at the very start alone, which makes it a prefix test.
    bool web = lower.rfind("https://", 0) == 0 || lower.rfind("http://", 0) == 0 || lower.rfind("mailto:", 0) == 0;
    // The explicit length 3 keeps the leading NUL in the set. Built from the literal without it,
    // the string would be empty and match no character.
    if (!web || url->find_first_of(std::string("\0\r\n", 3)) != std::string::npos) {
      fail("only web addresses can be opened");
    }
    inv.app().desktop().open(*url);
    return nullptr;
  });
  bridge.add_platform_operation("plugin:notification|notify", [](Invocation& inv) -> Json {
    inv.app().tell({"", inv.opt<std::string>("title").value_or("Parlova"), inv.opt<std::string>("body").value_or("")});
    return nullptr;
  });
  bridge.add_platform_operation("plugin:window|inner_size",
                                on_calling_window([](NativeWindow& w, Invocation&) -> Json {
                                  auto [width, height] = w.inner_size();
                                  return Json{{"width", width}, {"height", height}};
                                }));
  bridge.add_platform_operation("plugin:event|emit", [](Invocation& inv) -> Json {
    auto event = inv.arg<std::string>("event");
    if (!is_valid_event_name(event)) fail("invalid event name");
    // A missing payload is sent as null, so the event goes out either way.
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

  // The window actions from here on answer null once the native call returns; a page that needs
  // the resulting state asks with the `is_` queries further down.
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
                                  // The state is asked of the window at this moment, not
                                  // remembered from the last toggle, so a change made by other
                                  // means is taken into account.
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
                                  // Both numbers are read before set_size runs, so a missing or
                                  // mistyped one leaves the size unchanged.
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
