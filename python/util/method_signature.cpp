#include "python/util/method_signature.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <structmember.h>

namespace kivo::python {
namespace {

// A method whose signature keeps its receiver. Everything but the signature,
// the docstring and the qualified name is the wrapped function's.
struct ReceiverMethod {
  PyObject_HEAD
  PyObject* func;       // the pybind11 function it calls
  PyObject* qualname;   // "Class.method"
  PyObject* receiver;   // "self" or "cls"
  PyObject* signature;  // made on first read
  vectorcallfunc vectorcall;
};

ReceiverMethod* as_method(PyObject* self) { return reinterpret_cast<ReceiverMethod*>(self); }

PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) {
  // pybind11's functions take an argument tuple: handing it on costs no copy.
  return PyObject_Call(as_method(self)->func, args, kwargs);
}

// The bound method's calls come here: handed on as they came, the descriptor
// costs one indirect call over pybind11's own instancemethod.
PyObject* vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf,
                     PyObject* kwnames) {
  return PyObject_Vectorcall(as_method(self)->func, args, nargsf, kwnames);
}

// As a plain function binds: from the class itself, the descriptor; from an
// instance (or, through `classmethod`, the class), a bound method of it.
PyObject* bind(PyObject* self, PyObject* obj, PyObject* /*type*/) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

// The receiver first, positional-only as CPython's own methods show it, then
// what `inspect` reads from the function, which has already left it out.
PyObject* make_signature(ReceiverMethod* m) {
  try {
    py::module_ inspect = py::module_::import("inspect");
    py::object sig = inspect.attr("signature")(py::handle(m->func));
    py::object parameter = inspect.attr("Parameter");
    py::list params;
    params.append(parameter(py::handle(m->receiver), parameter.attr("POSITIONAL_ONLY")));
    for (py::handle p : sig.attr("parameters").attr("values")()) params.append(p);
    return sig.attr("replace")(py::arg("parameters") = params).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  }
}

PyObject* get_signature(PyObject* self, void*) {
  ReceiverMethod* m = as_method(self);
  if (m->signature == nullptr) {
    PyObject* made = make_signature(m);
    if (made == nullptr) return nullptr;
    // make_signature ran Python code, where another thread may have filled
    // the cache meanwhile: the first one made stays, a later one is dropped.
    if (m->signature == nullptr) {
      m->signature = made;
    } else {
      Py_DECREF(made);
    }
  }
  return Py_NewRef(m->signature);
}

PyObject* get_doc(PyObject* self, void*) {
  return PyObject_GetAttrString(as_method(self)->func, "__doc__");
}

PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_method(self)->qualname); }

PyObject* get_func(PyObject* self, void*) { return Py_NewRef(as_method(self)->func); }

// The type's own attributes first (its getters above, the slots), then the
// function's (`__name__`, `__text_signature__`, `__module__`), as pybind11's
// instancemethod looks them up.
PyObject* getattro(PyObject* self, PyObject* name) {
  PyTypeObject* type = Py_TYPE(self);
  if (PyObject* descr = _PyType_Lookup(type, name)) {
    if (descrgetfunc get = Py_TYPE(descr)->tp_descr_get) {
      return get(descr, self, reinterpret_cast<PyObject*>(type));
    }
    return Py_NewRef(descr);
  }
  return PyObject_GetAttr(as_method(self)->func, name);
}

PyObject* repr(PyObject* self) {
  return PyUnicode_FromFormat("<method %R>", as_method(self)->qualname);
}

int traverse(PyObject* self, visitproc visit, void* arg) {
  ReceiverMethod* m = as_method(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(m->func);
  Py_VISIT(m->qualname);
  Py_VISIT(m->receiver);
  Py_VISIT(m->signature);
  return 0;
}

int clear(PyObject* self) {
  ReceiverMethod* m = as_method(self);
  Py_CLEAR(m->func);
  Py_CLEAR(m->qualname);
  Py_CLEAR(m->receiver);
  Py_CLEAR(m->signature);
  return 0;
}

void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyGetSetDef getset[] = {
    {"__signature__", &get_signature, nullptr, nullptr, nullptr},
    {"__doc__", &get_doc, nullptr, nullptr, nullptr},
    {"__qualname__", &get_qualname, nullptr, nullptr, nullptr},
    {"__func__", &get_func, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef member_defs[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(ReceiverMethod, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(&call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(&bind)},
    {Py_tp_getattro, reinterpret_cast<void*>(&getattro)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(&traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_getset, getset},
    {Py_tp_members, member_defs},
    {0, nullptr},
};

PyType_Spec spec = {
    "kivo_sdk.method_descriptor",
    sizeof(ReceiverMethod),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

// One type for the process: the module is made once, in one interpreter.
PyTypeObject* method_type() {
  static PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) throw py::error_already_set();
  return reinterpret_cast<PyTypeObject*>(type);
}

py::object receiver_method(py::handle func, std::string qualname, std::string_view receiver) {
  PyTypeObject* type = method_type();
  auto* m = PyObject_GC_New(ReceiverMethod, type);
  if (m == nullptr) throw py::error_already_set();
  m->func = Py_NewRef(func.ptr());
  m->qualname = py::str(qualname).release().ptr();
  m->receiver = py::str(std::string(receiver)).release().ptr();
  m->signature = nullptr;
  m->vectorcall = &vectorcall;
  PyObject_GC_Track(reinterpret_cast<PyObject*>(m));
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(m));
}

// "self" of "($self, path)", "cls" of "($cls, ...)"; empty for any other
// text signature (static methods, constructors: nothing to fix).
std::string_view receiver_of(py::handle func) {
  py::object text = py::getattr(func, "__text_signature__", py::none());
  if (!py::isinstance<py::str>(text)) return {};
  const auto sig = text.cast<std::string>();
  if (sig.starts_with("($self")) return "self";
  if (sig.starts_with("($cls")) return "cls";
  return {};
}

}  // namespace

void give_methods_their_signatures(py::handle cls) {
  if (!PyType_Check(cls.ptr())) return;  // the exception class is no pybind11 class
  const auto class_name = py::str(cls.attr("__name__")).cast<std::string>();
  py::dict members = cls.attr("__dict__");
  std::vector<std::pair<py::object, py::object>> replaced;
  for (auto [key, value] : members) {
    const bool instance_method = Py_IS_TYPE(value.ptr(), &PyInstanceMethod_Type);
    const bool class_method = Py_IS_TYPE(value.ptr(), &PyClassMethod_Type);
    if (!instance_method && !class_method) continue;
    py::object func = value.attr("__func__");
    const std::string_view receiver = receiver_of(func);
    if (receiver.empty()) continue;
    py::object method =
        receiver_method(func, class_name + "." + py::str(key).cast<std::string>(), receiver);
    if (class_method) {
      method = py::reinterpret_steal<py::object>(PyClassMethod_New(method.ptr()));
      if (!method) throw py::error_already_set();
    }
    replaced.emplace_back(py::reinterpret_borrow<py::object>(key), std::move(method));
  }
  // Set after the walk: the class's dict must not change under it.
  for (auto& [name, method] : replaced) py::setattr(cls, name, method);
}

}  // namespace kivo::python
