#pragma once

#include <pybind11/pybind11.h>

namespace kivo::python {

namespace py = pybind11;

/// Makes `inspect.signature` (and so help()) read the methods of a class
/// right. A method's text signature names its receiver ("($self, path)",
/// "($cls, hand_model, side)"), but a pybind11 function looks bound to its
/// own capsule, so `inspect` drops the receiver once for the function and
/// once more for the bound method: `dev.get` would show "()". Each such
/// method of `cls` is replaced by a descriptor that calls the same function
/// and gives the signature with its receiver; its text signature, docstring
/// and calls stay as they were. Class methods keep their `classmethod`.
/// Call once per class, under the interpreter lock, as the class is made.
void give_methods_their_signatures(py::handle cls);

}  // namespace kivo::python
