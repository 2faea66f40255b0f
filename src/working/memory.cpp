// The in-memory store of drafts: lives as long as the program, never fails.
#include "working/working.h"

namespace vask::working {

Status Memory::Delete(const std::string& name) {
  m_.erase(name);
  return {};
}

Result<std::optional<Bytes>> Memory::Get(const std::string& name) {
  auto it = m_.find(name);
  if (it == m_.end()) return std::optional<Bytes>();
  return std::optional<Bytes>(it->second);
}

Result<std::vector<std::string>> Memory::List() {
  // std::map keeps its keys in byte order (std::string compares as unsigned char).
  std::vector<std::string> names;
  names.reserve(m_.size());
  for (const auto& [name, value] : m_) names.push_back(name);
  return names;
}

Status Memory::Put(const std::string& name, ByteView value) {
  m_.insert_or_assign(name, Bytes(value.begin(), value.end()));
  return {};
}

std::shared_ptr<Memory> NewMemory() { return std::make_shared<Memory>(); }

}  // namespace vask::working
