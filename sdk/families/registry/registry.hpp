#pragma once

#include <cstdint>
#include <span>

#include "sdk/families/family.hpp"

/// The registry of device families: every family the SDK knows, generated
/// from the family list of sdk/families/CMakeLists.txt. The hub serves the virtual resources it finds
/// here, the parameter store follows the parameter rules it finds here, the
/// manager installs the families' handlers through it, and the Python module
/// picks what it binds from it.
namespace kivo::sdk::families {

/// Every family, in the order of the family list (generated: family_list.cpp.in).
std::span<const Family* const> families();

/// The family of `kind`, or none for a kind without one.
const Family* find_family(std::uint8_t kind);
const Family* find_family(core::frame::DeviceKind kind);

/// The virtual resources of `kind`'s family; empty without one.
std::span<const hub::VirtualResourceDescriptor> virtual_resources(std::uint8_t kind);

/// The first of `kind`'s virtual resources named exactly `name`, or none.
const hub::VirtualResourceDescriptor* find_virtual_resource(std::uint8_t kind,
                                                            std::string_view name);

/// The parameter rules of `kind`'s family; none without a family or rules.
const params::ParamRules* param_rules(std::uint8_t kind);

/// Makes the registry the hub's table source and the parameter store's rules
/// source, and fills every family's handler slots. Idempotent and
/// thread-safe; the SDK manager calls it when it is made, before any device
/// registers or any parameter store is made.
void install_families();

}  // namespace kivo::sdk::families
