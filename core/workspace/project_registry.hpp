// The project members that only the project module calls: include this
// header (and link the kestro_project_registry library) in the project module
// and in tests, nowhere else.
//
//   project.impl->insert_entity("sample", entity);            // fires 100
//   auto* layer = static_cast<project_h&>(*project.impl).get_entity<layer_t>("sample");
#pragma once

#include <any>
#include <string>
#include <typeinfo>

#include "core/workspace/project.hpp"
#include "core/workspace/type_hash.hpp"

namespace kestro::core::workspace {

template <class T>
T* project_h::get_entity(std::string const& key) {
  auto const found = session_entities.find(key);
  if (found == session_entities.end()) return nullptr;
  session_entity_slot& slot = found->second;
  if (!slot.type || !same_type(*slot.type, typeid(T))) return nullptr;
  return &std::any_cast<T&>(slot.handle);
}

} // namespace kestro::core::workspace
