#include "python/glove/glove_streams.hpp"

namespace kivo::python {

#define KIVO_GLOVE_STREAM(Tag)                                                        \
  template py::object register_device_resource<Tag>(py::module_&, const ClassEntry&); \
  template py::object make_device_resource<Tag>(const KivoDeviceHandle&);
KIVO_GLOVE_STREAMS(KIVO_GLOVE_STREAM)
#undef KIVO_GLOVE_STREAM

}  // namespace kivo::python
