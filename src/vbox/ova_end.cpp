// The end of the appliance check: the manifest named like the archive when there is no
// descriptor, the files read again in the kinds their manifest lists, and the outcome.
#include <algorithm>

#include "settings.h"
#include "vbox/ova.h"

namespace vbox {

// At the end of the input: without a descriptor, the manifest is named like the archive.
void OvaReader::Settle() {
  if (damage_.empty()) Damaged(tar_.Finish());
  if (manifest_read_ || !damage_.empty()) return;
  if (!manifest_name_) AdoptHeld(ova_manifest_);
  if (!manifest_read_) {
    manifest_read_ = true;
    unchecked_ = "it holds no manifest " + Shown(*manifest_name_);
  }
}

std::vector<std::pair<std::string, OvaReader::Kinds>> OvaReader::Rereads() const {
  std::vector<std::pair<std::string, Kinds>> rereads;
  if (!manifest_ || !damage_.empty()) return rereads;
  for (const auto& [name, listed] : manifest_->files) {
    auto file = files_.find(name);
    if (file == files_.end() || name == *manifest_name_) continue;
    Kinds kinds{};
    for (utils::DigestKind kind : utils::AllDigestKinds) {
      kinds[utils::DigestIndex(kind)] = !listed[utils::DigestIndex(kind)].empty() &&
                                        file->second.hexes[utils::DigestIndex(kind)].empty();
    }
    if (std::find(kinds.begin(), kinds.end(), true) != kinds.end())
      rereads.emplace_back(name, kinds);
  }
  return rereads;
}

std::uint64_t OvaReader::RereadBytes() {
  Settle();
  std::uint64_t bytes = 0;
  for (const auto& [name, kinds] : Rereads()) bytes += files_[name].size;
  return bytes;
}

utils::Result<OvaCheck> OvaReader::Finish(const ReadAt& read_at) {
  OvaCheck check;
  if (failure_) return {{}, failure_};
  Settle();
  if (manifest_ && damage_.empty()) {
    for (const auto& [name, listed] : manifest_->files) {
      if (files_.count(name) == 0)
        Damaged(Shown(name) + ": listed in its manifest but not in the archive");
    }
  }
  for (const auto& [name, kinds] : damage_.empty() ? Rereads() : decltype(Rereads()){}) {
    File& file = files_[name];
    utils::Result<DigestHexes> hexes = DigestRange(read_at, file.offset, file.size, kinds);
    if (hexes.error) return {{}, hexes.error};
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      if (kinds[i]) file.hexes[i] = hexes.value[i];
    }
    Compare(name);
    if (!damage_.empty()) break;
  }
  if (!damage_.empty()) {
    check.damage = damage_;
  } else if (!unchecked_.empty()) {
    check.unchecked = unchecked_;
  } else {
    for (const auto& [name, listed] : manifest_->files) {
      if (name != *manifest_name_ &&
          std::any_of(listed.begin(), listed.end(),
                      [](const std::string& hex) { return !hex.empty(); }))
        ++check.files;
    }
  }
  return {check, {}};
}

}  // namespace vbox
