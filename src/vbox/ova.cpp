// Checking an appliance image against its manifest: which member is the manifest, which
// kinds of digest each file gets, and the rules that tell damage from an unchecked file.
#include "vbox/ova.h"

#include <algorithm>
#include <string_view>

#include "settings.h"
#include "utils/text.h"

namespace vbox {

namespace {

constexpr utils::DigestKind kKinds[] = {utils::DigestKind::kSha1, utils::DigestKind::kSha256,
                                        utils::DigestKind::kSha512};

std::size_t Index(utils::DigestKind kind) { return static_cast<std::size_t>(kind); }

// A member outside any folder, where descriptors and manifests stand.
bool IsTopLevel(const std::string& name) { return name.find('/') == std::string::npos; }

// The file name without its folder and its last extension.
std::string BaseName(std::string_view name) {
  name.remove_prefix(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
  const std::size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot));
}

// The kind of digest an exporter lists for a descriptor that starts with head: SHA1 for
// OVF 1.x and 0.9, SHA256 for OVF 2.x and anything else.
utils::DigestKind GuessKind(std::string_view head) {
  constexpr std::string_view kDmtf = "http://schemas.dmtf.org/ovf/envelope/";
  const std::size_t dmtf = head.find(kDmtf);
  if (dmtf != std::string_view::npos) {
    const std::size_t version = dmtf + kDmtf.size();
    return version < head.size() && head[version] == '1' ? utils::DigestKind::kSha1
                                                         : utils::DigestKind::kSha256;
  }
  if (head.find("http://www.vmware.com/schema/ovf/1/envelope") != std::string_view::npos) {
    return utils::DigestKind::kSha1;
  }
  return utils::DigestKind::kSha256;
}

std::string TooLarge(const std::string& manifest) {
  return utils::Sprintf("manifest %s is larger than %zu bytes", Shown(manifest).c_str(),
                        OvaMaxManifestBytes);
}

}  // namespace

OvaReader::OvaReader(const std::string& ova_name)
    : tar_({[this](const TarMember& member) { Start(member); },
            [this](const char* data, std::size_t size) { Data(data, size); }, [this] { End(); }}),
      ova_manifest_(BaseName(ova_name) + ".mf") {}

bool OvaReader::Feed(const char* data, std::size_t size) {
  if (!damage_.empty() || failure_) return false;
  return tar_.Feed(data, size) && damage_.empty() && !failure_;
}

void OvaReader::Damaged(std::string what) {
  if (damage_.empty()) damage_ = std::move(what);
}

void OvaReader::Start(const TarMember& member) {
  member_ = member.name;
  collect_ = Collect::kNone;
  if (!files_.emplace(member.name, File{member.offset, member.size, {}}).second) {
    Damaged(Shown(member.name) + ": in the archive twice");
    return;
  }
  const bool top = IsTopLevel(member.name);
  if (top && member.name.ends_with(".ovf") && !descriptor_) {
    descriptor_ = member.name;
    if (!manifest_read_) {
      head_.clear();
      AdoptHeld(BaseName(member.name) + ".mf");  // the manifest is named now
    }
  } else if (top && member.name.ends_with(".mf") && !manifest_read_) {
    if (manifest_name_) {
      if (member.name != *manifest_name_) {
        // An ordinary file, such as the AppleDouble "._<name>.mf" a Mac adds.
      } else if (member.size > OvaMaxManifestBytes) {
        Damaged(TooLarge(member.name));
        return;
      } else {
        collect_ = Collect::kManifest;
        return;
      }
    } else if (held_bytes_ + member.size <= OvaMaxManifestBytes) {
      held_bytes_ += member.size;
      collect_ = Collect::kHeld;
      return;
    } else {
      not_held_[member.name] = member.size;
    }
  }
  const Kinds wanted = Wanted(member.name);
  for (utils::DigestKind kind : kKinds) {
    if (!wanted[Index(kind)]) continue;
    std::optional<utils::Digest>& digest = digests_[Index(kind)];
    digest.emplace(kind);
    if (digest->error()) failure_ = digest->error();
  }
}

OvaReader::Kinds OvaReader::Wanted(const std::string& name) const {
  Kinds kinds{};
  if (manifest_read_) {
    if (!manifest_) return kinds;
    auto listed = manifest_->files.find(name);
    if (listed == manifest_->files.end()) return kinds;
    for (utils::DigestKind kind : kKinds) kinds[Index(kind)] = !listed->second[Index(kind)].empty();
  } else if (descriptor_ && name == *descriptor_) {
    kinds.fill(true);  // it is small, and tells the kind of the others
  } else {
    kinds[Index(guess_)] = true;
  }
  return kinds;
}

void OvaReader::Data(const char* data, std::size_t size) {
  if (!damage_.empty() || failure_) return;
  if (collect_ != Collect::kNone) {
    collected_.append(data, size);  // bounded by the limit checked in Start
    return;
  }
  if (descriptor_ && member_ == *descriptor_ && !manifest_read_ &&
      head_.size() < OvaDescriptorHeadBytes) {
    head_.append(data, std::min(size, OvaDescriptorHeadBytes - head_.size()));
  }
  for (std::optional<utils::Digest>& digest : digests_) {
    if (!digest || failure_) continue;
    if (utils::Error error = digest->Update(data, size)) failure_ = error;
  }
}

void OvaReader::End() {
  File& file = files_[member_];
  for (std::optional<utils::Digest>& digest : digests_) {
    if (!digest) continue;
    utils::Result<std::string> raw = digest->Finish();
    if (raw.error) failure_ = raw.error;
    file.hexes[Index(digest->kind())] = utils::Hex(raw.value);
    digest.reset();
  }
  if (collect_ == Collect::kManifest) {
    Adopt(member_, collected_);
  } else if (collect_ == Collect::kHeld) {
    held_[member_] = collected_;
  } else if (descriptor_ && member_ == *descriptor_ && !manifest_read_) {
    guess_ = GuessKind(head_);
    head_.clear();
    head_.shrink_to_fit();
  }
  collect_ = Collect::kNone;
  collected_.clear();
  collected_.shrink_to_fit();
  if (manifest_) Compare(member_);
}

void OvaReader::Adopt(const std::string& name, const std::string& text) {
  manifest_name_ = name;
  manifest_read_ = true;
  utils::Result<Manifest> parsed = ParseManifest(text, name);
  if (parsed.error) {
    unchecked_ = parsed.error.text();
    return;
  }
  manifest_ = std::move(parsed.value);
  if (!manifest_->any_digest) {
    unchecked_ = Shown(name) + " lists no SHA1, SHA256 or SHA512 digest";
  }
  for (const auto& [file, unused] : files_) Compare(file);
}

void OvaReader::Compare(const std::string& name) {
  auto listed = manifest_->files.find(name);
  auto file = files_.find(name);
  if (listed == manifest_->files.end() || file == files_.end() || name == *manifest_name_) return;
  for (utils::DigestKind kind : kKinds) {
    const std::string& want = listed->second[Index(kind)];
    const std::string& have = file->second.hexes[Index(kind)];
    if (!want.empty() && !have.empty() && want != have) {
      Damaged(utils::Sprintf("%s: %s digest is %s, its manifest says %s", Shown(name).c_str(),
                             utils::DigestName(kind), have.c_str(), want.c_str()));
    }
  }
}

// Takes the .mf member called name as the manifest if it came before the descriptor.
void OvaReader::AdoptHeld(const std::string& name) {
  manifest_name_ = name;
  if (auto held = held_.find(name); held != held_.end()) {
    Adopt(name, held->second);
  } else if (auto big = not_held_.find(name); big != not_held_.end()) {
    manifest_read_ = true;
    if (big->second > OvaMaxManifestBytes) {
      Damaged(TooLarge(name));
    } else {
      unchecked_ = "the .mf files before " + Shown(name) + " take more than " +
                   std::to_string(OvaMaxManifestBytes) + " bytes";
    }
  }
  held_.clear();
  not_held_.clear();
  held_bytes_ = 0;
}

// At the end of the input: without a descriptor, the manifest is named like the archive.
void OvaReader::Settle() {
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
    for (utils::DigestKind kind : kKinds) {
      kinds[Index(kind)] = !listed[Index(kind)].empty() && file->second.hexes[Index(kind)].empty();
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
  if (damage_.empty()) Damaged(tar_.Finish());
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
