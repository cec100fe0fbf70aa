// Asio's compiled part (ASIO_SEPARATE_COMPILATION, set for every user of base):
// its non-template functions compile here once instead of inline in every source.
#include <asio/impl/src.hpp>
