#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace parlova {

// One of the program's native windows. Operations throw std::runtime_error with the
// platform's message when they fail.
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual std::string label() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void set_focus() = 0;
  virtual bool is_visible() = 0;
  virtual bool is_minimized() = 0;
  virtual void unminimize() = 0;
  virtual void minimize() = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual bool is_maximized() = 0;
  virtual void close() = 0;
  virtual void start_dragging() = 0;
  virtual void set_size(double width, double height) = 0;
  // The size of the window's content in logical pixels.
  virtual std::pair<double, double> inner_size() { return {0, 0}; }
};

// The windows that exist. Headless mode has none, so every lookup finds nothing.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual NativeWindow* window(std::string_view label) = 0;
};

class HeadlessWindowHost final : public WindowHost {
 public:
  NativeWindow* window(std::string_view) override { return nullptr; }
};

}  // namespace parlova
