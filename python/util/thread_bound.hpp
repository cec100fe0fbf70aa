#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <pybind11/pybind11.h>

/// Content of a thread-bound class: usable only on the thread that created
/// it. Unlike a leak, dropping it on another thread still releases the
/// content (a realtime controller must not stay attached), after reporting
/// the misuse.
namespace kivo::python {

/// Owns a value that must be dropped on the thread that made it (see the
/// namespace comment); movable, not copyable.
template <class T>
class ThreadBound {
 public:
  ThreadBound(std::string class_name, std::unique_ptr<T> value)
      : class_name_(std::move(class_name)),
        owner_(std::this_thread::get_id()),
        value_(std::move(value)) {}

  ThreadBound(ThreadBound&&) noexcept = default;
  ThreadBound& operator=(ThreadBound&&) noexcept = default;

  ~ThreadBound() {
    if (value_ && std::this_thread::get_id() != owner_ && Py_IsInitialized() &&
        PyGILState_Check()) {
      PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
      PyErr_Fetch(&type, &value, &trace);
      auto message = class_name_ + " dropped on a thread other than its creator";
      PyErr_SetString(PyExc_RuntimeError, message.c_str());
      PyErr_WriteUnraisable(nullptr);
      PyErr_Restore(type, value, trace);
    }
    // value_ is released here on any thread.
  }

  /// The content; RuntimeError when called from another thread.
  T& get() {
    if (std::this_thread::get_id() != owner_) {
      throw std::runtime_error(class_name_ + " is bound to the thread that created it");
    }
    return *value_;
  }

  bool on_owner_thread() const { return std::this_thread::get_id() == owner_; }

 private:
  std::string class_name_;
  std::thread::id owner_;
  std::unique_ptr<T> value_;
};

}  // namespace kivo::python
