#pragma once

#include <type_traits>

#include "python/values/py_types.hpp"

namespace kivo::python {

template <class T, class L>
struct InTypeList;
template <class T, class... L>
struct InTypeList<T, TypeList<L...>> : std::bool_constant<(std::is_same_v<T, L> || ...)> {};

/// The records that have callback subscriptions.
template <class T>
concept CallbackPayload = InTypeList<T, CallbackTypes>::value;

}  // namespace kivo::python
