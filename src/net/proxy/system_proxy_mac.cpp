// On a Mac, the proxy settings of System Settings › Network › Proxies read through CFNetwork,
// and automatic proxy configurations run by CFNetwork on a run loop with a time-out.
//
// Apple's CFProxySupport reference (CFNetwork/CFProxySupport.h):
// - CFNetworkCopySystemProxySettings() returns the global settings under the
//   kCFNetworkProxies* keys: the Enable flags and ports are CFNumbers, "enabled if the key is
//   present and the associated value is nonzero"; the hosts and the PAC address are
//   CFStrings; kCFNetworkProxiesExceptionsList is a CFArray of CFStrings.
// - CFNetworkCopyProxiesForURL(url, settings) returns an array of dictionaries, in the order
//   to try, each with kCFProxyTypeKey; an entry of type kCFProxyTypeAutoConfigurationURL
//   holds kCFProxyAutoConfigurationURLKey (a CFURL; this is how a discovered, WPAD, file is
//   named), one of type kCFProxyTypeAutoConfigurationJavaScript
//   kCFProxyAutoConfigurationJavaScriptKey, the others kCFProxyHostNameKey and
//   kCFProxyPortNumberKey.
// - CFNetworkExecuteProxyAutoConfigurationURL / ...Script(pac, targetURL, callback,
//   clientContext) return "a run loop source that the caller should schedule"; the callback
//   gets the list in the same form (never an AutoConfigurationURL entry), or a CFError.
#include <CFNetwork/CFNetwork.h>
#include <CoreFoundation/CoreFoundation.h>

#include <vector>

#include "net/proxy/system_proxy.h"

namespace net {

namespace {

// Holds one reference from a Create or Copy function, released at the end.
template <typename T>
struct Owned {
  T ref;
  explicit Owned(T r) : ref(r) {}
  ~Owned() {
    if (ref != nullptr) {
      CFRelease(ref);
    }
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

// The value under key when it is of the type type_id, else nullptr.
CFTypeRef Get(CFDictionaryRef dict, CFStringRef key, CFTypeID type_id) {
  CFTypeRef value = CFDictionaryGetValue(dict, key);
  return value != nullptr && CFGetTypeID(value) == type_id ? value : nullptr;
}

int Number(CFDictionaryRef dict, CFStringRef key) {
  int value = 0;
  auto number = static_cast<CFNumberRef>(Get(dict, key, CFNumberGetTypeID()));
  return number != nullptr && CFNumberGetValue(number, kCFNumberIntType, &value) ? value : 0;
}

std::string Text(CFStringRef text) {
  if (text == nullptr) {
    return "";
  }
  const CFIndex size =
      CFStringGetMaximumSizeForEncoding(CFStringGetLength(text), kCFStringEncodingUTF8) + 1;
  std::vector<char> buffer(static_cast<size_t>(size));
  return CFStringGetCString(text, buffer.data(), size, kCFStringEncodingUTF8) ? buffer.data() : "";
}

std::string Text(CFDictionaryRef dict, CFStringRef key) {
  return Text(static_cast<CFStringRef>(Get(dict, key, CFStringGetTypeID())));
}

Owned<CFStringRef> MakeString(const std::string& text) {
  return Owned<CFStringRef>(
      CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8));
}

Owned<CFURLRef> MakeUrl(const std::string& text) {
  return Owned<CFURLRef>(
      CFURLCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                           static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, nullptr));
}

// The entries of a CFProxySupport list. CFNetwork's "HTTPS" proxy is the proxy for https
// addresses (the Network panel's "Secure web proxy"), spoken to in plain HTTP with CONNECT.
std::vector<PacEntry> Entries(CFArrayRef list) {
  std::vector<PacEntry> entries;
  const CFIndex count = list == nullptr ? 0 : CFArrayGetCount(list);
  for (CFIndex i = 0; i < count; ++i) {
    auto proxy = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(list, i));
    if (proxy == nullptr || CFGetTypeID(proxy) != CFDictionaryGetTypeID()) {
      continue;
    }
    auto type = static_cast<CFStringRef>(Get(proxy, kCFProxyTypeKey, CFStringGetTypeID()));
    PacEntry entry;
    if (type == nullptr) {
      entry.kind = PacEntry::Kind::kUnknown;
    } else if (CFEqual(type, kCFProxyTypeNone)) {
      entry.kind = PacEntry::Kind::kDirect;
    } else if (CFEqual(type, kCFProxyTypeHTTP) || CFEqual(type, kCFProxyTypeHTTPS)) {
      entry.kind = PacEntry::Kind::kHttp;
    } else if (CFEqual(type, kCFProxyTypeSOCKS)) {
      entry.kind = PacEntry::Kind::kSocks5;
    }
    entry.host = Text(proxy, kCFProxyHostNameKey);
    entry.port = Number(proxy, kCFProxyPortNumberKey);
    if (entry.kind != PacEntry::Kind::kDirect && (entry.host.empty() || entry.port <= 0)) {
      entry.kind = PacEntry::Kind::kUnknown;
    }
    entries.push_back(entry);
  }
  return entries;
}

// What the callback hands over.
struct PacRun {
  bool done = false;
  std::vector<PacEntry> entries;
  std::string error;
};

void OnPacResult(void* client, CFArrayRef list, CFErrorRef error) {
  auto* run = static_cast<PacRun*>(client);
  run->done = true;
  if (error != nullptr) {
    Owned<CFStringRef> description(CFErrorCopyDescription(error));
    run->error = Text(description.ref);
    if (run->error.empty()) {
      run->error = "CFNetwork error " + std::to_string(CFErrorGetCode(error));
    }
  } else {
    run->entries = Entries(list);
  }
  CFRunLoopStop(CFRunLoopGetCurrent());
}

// Runs the source that a CFNetworkExecuteProxyAutoConfiguration* call made, in a run loop
// mode of our own, until its callback has run or timeout has passed.
utils::Result<std::vector<PacEntry>> Await(CFRunLoopSourceRef made, PacRun* run,
                                           std::chrono::milliseconds timeout) {
  if (made == nullptr) {
    return {{}, utils::Error("CFNetwork could not start it")};
  }
  Owned<CFRunLoopSourceRef> source(made);
  const CFStringRef mode = CFSTR("nebrix.pac");
  CFRunLoopAddSource(CFRunLoopGetCurrent(), source.ref, mode);
  const CFAbsoluteTime deadline =
      CFAbsoluteTimeGetCurrent() + std::chrono::duration<double>(timeout).count();
  while (!run->done) {
    const CFTimeInterval left = deadline - CFAbsoluteTimeGetCurrent();
    if (left <= 0) {
      break;
    }
    CFRunLoopRunInMode(mode, left, false);
  }
  CFRunLoopRemoveSource(CFRunLoopGetCurrent(), source.ref, mode);
  if (!run->done) {
    return {
        {},
        utils::Error::Format("no answer within %lld ms", static_cast<long long>(timeout.count()))};
  }
  if (!run->error.empty()) {
    return {{}, utils::Error(run->error)};
  }
  return {run->entries, {}};
}

}  // namespace

SystemProxySettings ReadSystemProxySettings() {
  SystemProxySettings s;
  Owned<CFDictionaryRef> dict(CFNetworkCopySystemProxySettings());
  if (dict.ref == nullptr) {
    return s;
  }
  const CFDictionaryRef d = dict.ref;
  s.http_enable = Number(d, kCFNetworkProxiesHTTPEnable) != 0;
  s.http_proxy = Text(d, kCFNetworkProxiesHTTPProxy);
  s.http_port = Number(d, kCFNetworkProxiesHTTPPort);
  s.https_enable = Number(d, kCFNetworkProxiesHTTPSEnable) != 0;
  s.https_proxy = Text(d, kCFNetworkProxiesHTTPSProxy);
  s.https_port = Number(d, kCFNetworkProxiesHTTPSPort);
  s.socks_enable = Number(d, kCFNetworkProxiesSOCKSEnable) != 0;
  s.socks_proxy = Text(d, kCFNetworkProxiesSOCKSProxy);
  s.socks_port = Number(d, kCFNetworkProxiesSOCKSPort);
  s.pac_enable = Number(d, kCFNetworkProxiesProxyAutoConfigEnable) != 0;
  s.pac_url = Text(d, kCFNetworkProxiesProxyAutoConfigURLString);
  s.pac_script = Text(d, kCFNetworkProxiesProxyAutoConfigJavaScript);
  s.discovery = Number(d, kCFNetworkProxiesProxyAutoDiscoveryEnable) != 0;
  s.exclude_simple = Number(d, kCFNetworkProxiesExcludeSimpleHostnames) != 0;
  auto exceptions =
      static_cast<CFArrayRef>(Get(d, kCFNetworkProxiesExceptionsList, CFArrayGetTypeID()));
  const CFIndex count = exceptions == nullptr ? 0 : CFArrayGetCount(exceptions);
  for (CFIndex i = 0; i < count; ++i) {
    auto entry = static_cast<CFStringRef>(CFArrayGetValueAtIndex(exceptions, i));
    if (entry != nullptr && CFGetTypeID(entry) == CFStringGetTypeID()) {
      s.exceptions.push_back(Text(entry));
    }
  }
  return s;
}

utils::Result<std::vector<PacEntry>> RunPac(const PacSource& source, const std::string& url,
                                            std::chrono::milliseconds timeout) {
  Owned<CFURLRef> target = MakeUrl(url);
  if (target.ref == nullptr) {
    return {{}, utils::Error("the address cannot be handed to CFNetwork")};
  }
  PacRun run;
  CFStreamClientContext context = {0, &run, nullptr, nullptr, nullptr};
  if (!source.script.empty()) {
    Owned<CFStringRef> script = MakeString(source.script);
    if (script.ref == nullptr) {
      return {{}, utils::Error("the script is not UTF-8 text")};
    }
    return Await(
        CFNetworkExecuteProxyAutoConfigurationScript(script.ref, target.ref, OnPacResult, &context),
        &run, timeout);
  }
  if (!source.url.empty()) {
    Owned<CFURLRef> pac = MakeUrl(source.url);
    if (pac.ref == nullptr) {
      return {{}, utils::Error("its address cannot be handed to CFNetwork")};
    }
    return Await(
        CFNetworkExecuteProxyAutoConfigurationURL(pac.ref, target.ref, OnPacResult, &context), &run,
        timeout);
  }
  // Discovery: CFNetwork names the file it found (WPAD) as an entry of the system's list for
  // the address; without one, the list itself says how to go.
  Owned<CFDictionaryRef> settings(CFNetworkCopySystemProxySettings());
  if (settings.ref == nullptr) {
    return {{}, utils::Error("the system's proxy settings cannot be read")};
  }
  Owned<CFArrayRef> list(CFNetworkCopyProxiesForURL(target.ref, settings.ref));
  const CFIndex count = list.ref == nullptr ? 0 : CFArrayGetCount(list.ref);
  for (CFIndex i = 0; i < count; ++i) {
    auto proxy = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(list.ref, i));
    if (proxy == nullptr || CFGetTypeID(proxy) != CFDictionaryGetTypeID()) {
      continue;
    }
    auto type = static_cast<CFStringRef>(Get(proxy, kCFProxyTypeKey, CFStringGetTypeID()));
    if (type != nullptr && CFEqual(type, kCFProxyTypeAutoConfigurationURL)) {
      auto pac =
          static_cast<CFURLRef>(Get(proxy, kCFProxyAutoConfigurationURLKey, CFURLGetTypeID()));
      if (pac != nullptr) {
        return Await(
            CFNetworkExecuteProxyAutoConfigurationURL(pac, target.ref, OnPacResult, &context), &run,
            timeout);
      }
    }
  }
  std::vector<PacEntry> entries = Entries(list.ref);
  if (entries.empty()) {
    return {{}, utils::Error("no proxy auto-configuration was found on the network")};
  }
  return {entries, {}};
}

}  // namespace net
