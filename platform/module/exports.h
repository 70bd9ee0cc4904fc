// The platform's libraries and the procedures each exports, as data. Internal
// to the module area; the rows live in exports.cpp.
#pragma once

#include <ce/module.h>

#include <span>

namespace ce::module::detail {

// A library of the platform that lives inside this layer.
struct PlatformModule {
  const char* name;  // base name as the device spells it ("coredll.dll")
};

// One exported procedure: its module, its name, its ordinal (0 when it is only
// resolved by name) and its address.
struct Export {
  const char* module;
  const char* procedure;
  WORD ordinal;
  FARPROC (*address)();
};

// The address of a procedure of the layer, as a row stores it.
template <auto Procedure>
FARPROC procedureAddress() {
  return reinterpret_cast<FARPROC>(Procedure);
}

std::span<const PlatformModule> platformModules();
std::span<const Export> exports();

}  // namespace ce::module::detail
