// Checking an appliance image against its manifest: which member is the manifest, which
// kinds of digest each file gets, and the rules that tell damage from an unchecked file.
#include "vbox/ova.h"

#include <algorithm>
#include <string_view>

#include "settings.h"
#include "utils/text.h"

namespace vbox {

namespace {

// A member outside any folder, where descriptors and manifests stand.
bool IsTopLevel(const std::string& name) { return name.find('/') == std::string::npos; }

// The file name without its folder and its last extension.
std::string BaseName(std::string_view name) {
  name.remove_prefix(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
  const std::size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot));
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
  for (utils::DigestKind kind : utils::AllDigestKinds) {
    if (!wanted[utils::DigestIndex(kind)]) continue;
    std::optional<utils::Digest>& digest = digests_[utils::DigestIndex(kind)];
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
    for (utils::DigestKind kind : utils::AllDigestKinds)
      kinds[utils::DigestIndex(kind)] = !listed->second[utils::DigestIndex(kind)].empty();
  } else if (descriptor_ && name == *descriptor_) {
    kinds.fill(true);  // it is small, and tells the kind of the others
  } else {
    kinds[utils::DigestIndex(guess_)] = true;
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
    file.hexes[utils::DigestIndex(digest->kind())] = utils::Hex(raw.value);
    digest.reset();
  }
  if (collect_ == Collect::kManifest) {
    Adopt(member_, collected_);
  } else if (collect_ == Collect::kHeld) {
    held_[member_] = collected_;
  } else if (descriptor_ && member_ == *descriptor_ && !manifest_read_) {
    guess_ = LikelyKind(head_);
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
  for (utils::DigestKind kind : utils::AllDigestKinds) {
    const std::string& want = listed->second[utils::DigestIndex(kind)];
    const std::string& have = file->second.hexes[utils::DigestIndex(kind)];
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

}  // namespace vbox
