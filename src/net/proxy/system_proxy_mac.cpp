// On a Mac, the proxy settings of System Settings › Network › Proxies read through CFNetwork,
// and automatic proxy configurations (PAC) run by CFNetwork on a run loop with a time-out.
//
// Apple's CFProxySupport reference (CFNetwork/CFProxySupport.h):
// - CFNetworkCopySystemProxySettings() returns the kCFNetworkProxies* keys, or NULL: the Enable
//   flags and ports are CFNumbers ("enabled if the key is present and the associated value is
//   nonzero"), the hosts and the PAC address CFStrings, the exceptions a CFArray of CFStrings.
// - CFNetworkCopyProxiesForURL(url, settings) returns the dictionaries to try, in order: each
//   has kCFProxyTypeKey and kCFProxyHostNameKey/kCFProxyPortNumberKey, or, for a PAC file (how a
//   discovered, WPAD, file is named), a CFURL under kCFProxyAutoConfigurationURLKey.
// - CFNetworkExecuteProxyAutoConfigurationScript / ...URL: "the caller's callback will be
//   called via the run loop, passing a valid proxyList and NULL error upon success, or a NULL
//   proxyList and valid error on failure. The caller should invalidate the returned run loop
//   source if it wishes to terminate the request before completion. The returned RunLoopSource
//   will be removed from all run loops and modes on which it was scheduled after the callback
//   returns." The context holds "a client info object and optionally retain / release
//   callbacks for said info object"; the caller releases the source.
#include <CFNetwork/CFNetwork.h>
#include <CoreFoundation/CoreFoundation.h>

#include <atomic>
#include <string>
#include <utility>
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
      // A PAC answer's SOCKS comes as kCFProxyTypeSOCKS, with no version, and CFNetwork speaks
      // only SOCKS5 to it ("If this key [kCFStreamPropertySOCKSVersion] is not present, SOCKS5
      // is used by default"): SOCKS5 with the names resolved by the proxy, socks5h.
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

// One run's state, on the heap and counted: Execute holds one reference, CFNetwork those it
// takes through the context's retain callback for as long as it keeps the context (with the
// source, in its PAC cache: openradar 20974299), which may be long after Execute returns, and
// may let go of it from a thread of its own.
struct PacRun {
  std::atomic<int> refs{1};
  bool done = false;
  std::vector<PacEntry> entries;
  std::string error;
};

void* RetainRun(void* info) {
  static_cast<PacRun*>(info)->refs.fetch_add(1, std::memory_order_relaxed);
  return info;
}

void ReleaseRun(void* info) {
  auto* run = static_cast<PacRun*>(info);
  if (run->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete run;
  }
}

// Called via the run loop, on the thread that waits in Execute.
void OnPacResult(void* client, CFArrayRef list, CFErrorRef error) {
  auto* run = static_cast<PacRun*>(client);
  run->done = true;
  if (error != nullptr) {
    const Owned<CFStringRef> description(CFErrorCopyDescription(error));
    const std::string text = Text(description.ref);
    run->error = !text.empty() ? text : "CFNetwork error " + std::to_string(CFErrorGetCode(error));
  } else if (list == nullptr) {
    run->error = "CFNetwork gave neither proxies nor an error";
  } else {
    run->entries = Entries(list);
  }
  CFRunLoopStop(CFRunLoopGetCurrent());
}

// Waits in a run loop mode of this file's own until the callback has run, the mode is left
// without sources or timeout has passed. CFRunLoopRunInMode answers kCFRunLoopRunStopped when
// the callback (or anyone) stopped the loop, kCFRunLoopRunTimedOut when its time has passed and
// kCFRunLoopRunFinished when "the running run loop mode has no sources or timers to process":
// the source has left it, and no answer can come (kCFRunLoopRunHandledSource is not asked for).
utils::Error Wait(CFRunLoopSourceRef source, const PacRun& run, std::chrono::milliseconds timeout) {
  const CFStringRef mode = CFSTR("nebrix.pac");
  CFRunLoopAddSource(CFRunLoopGetCurrent(), source, mode);
  const CFAbsoluteTime deadline =
      CFAbsoluteTimeGetCurrent() + std::chrono::duration<double>(timeout).count();
  while (!run.done) {
    const CFTimeInterval left = deadline - CFAbsoluteTimeGetCurrent();
    if (left <= 0) {
      return utils::Error::Format("no answer within %lld ms",
                                  static_cast<long long>(timeout.count()));
    }
    if (CFRunLoopRunInMode(mode, left, false) == kCFRunLoopRunFinished && !run.done) {
      return utils::Error("CFNetwork dropped it without an answer");
    }
  }
  return {};
}

// Runs a PAC, the script's text or else the file at pac, for target, and waits at most timeout
// for its answer. Whatever the end, the source is invalidated before it is released, "stopping
// it from ever firing again" (CFRunLoopSourceInvalidate, which also "removes source from all
// the run loop modes in which it was registered"): a run given up never calls back.
utils::Result<std::vector<PacEntry>> Execute(CFStringRef script, CFURLRef pac, CFURLRef target,
                                             std::chrono::milliseconds timeout) {
  auto* run = new PacRun;
  CFStreamClientContext context = {0, run, RetainRun, ReleaseRun, nullptr};
  const CFRunLoopSourceRef source =
      script != nullptr
          ? CFNetworkExecuteProxyAutoConfigurationScript(script, target, OnPacResult, &context)
          : CFNetworkExecuteProxyAutoConfigurationURL(pac, target, OnPacResult, &context);
  utils::Error waited("CFNetwork could not start it");
  if (source != nullptr) {
    waited = Wait(source, *run, timeout);
    CFRunLoopSourceInvalidate(source);
    CFRelease(source);
  }
  utils::Result<std::vector<PacEntry>> result;
  if (waited) {
    result.error = waited;
  } else if (!run->error.empty()) {
    result.error = utils::Error(run->error);
  } else {
    result.value = std::move(run->entries);
  }
  ReleaseRun(run);
  return result;
}

// The system's list for target, with settings (an empty dictionary for NULL). Apple's
// CFProxySupportTool sample makes this call before each CFNetworkExecuteProxyAutoConfiguration*:
// "Work around <rdar://problem/5530166>. This dummy call to CFNetworkCopyProxiesForURL
// initialise some state within CFNetwork that is required by" the execution, whose first run in
// a process can otherwise come back empty.
Owned<CFArrayRef> CopyProxies(CFURLRef target, CFDictionaryRef settings) {
  const Owned<CFDictionaryRef> none(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  return Owned<CFArrayRef>(
      CFNetworkCopyProxiesForURL(target, settings != nullptr ? settings : none.ref));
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

utils::Result<std::vector<PacEntry>> RunPacScript(const std::string& script, const std::string& url,
                                                  std::chrono::milliseconds timeout) {
  Owned<CFURLRef> target = MakeUrl(url);
  if (target.ref == nullptr) {
    return {{}, utils::Error("the address cannot be handed to CFNetwork")};
  }
  Owned<CFStringRef> text(
      CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(script.data()),
                              static_cast<CFIndex>(script.size()), kCFStringEncodingUTF8, false));
  if (text.ref == nullptr) {
    return {{}, utils::Error("the script is not UTF-8 text")};
  }
  const Owned<CFDictionaryRef> settings(CFNetworkCopySystemProxySettings());
  const Owned<CFArrayRef> warm_up = CopyProxies(target.ref, settings.ref);
  return Execute(text.ref, nullptr, target.ref, timeout);
}

utils::Result<std::vector<PacEntry>> RunPacDiscovery(const std::string& url,
                                                     std::chrono::milliseconds timeout) {
  Owned<CFURLRef> target = MakeUrl(url);
  if (target.ref == nullptr) {
    return {{}, utils::Error("the address cannot be handed to CFNetwork")};
  }
  Owned<CFDictionaryRef> settings(CFNetworkCopySystemProxySettings());
  if (settings.ref == nullptr) {
    return {{}, utils::Error("the system's proxy settings cannot be read")};
  }
  // CFNetwork names the file it found (WPAD) as an entry of the system's list for the address,
  // the only kind that holds kCFProxyAutoConfigurationURLKey; without one, the list itself says
  // how to go. The lookup is the warm-up call too.
  const Owned<CFArrayRef> list = CopyProxies(target.ref, settings.ref);
  const CFIndex count = list.ref == nullptr ? 0 : CFArrayGetCount(list.ref);
  for (CFIndex i = 0; i < count; ++i) {
    auto proxy = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(list.ref, i));
    auto pac =
        proxy == nullptr || CFGetTypeID(proxy) != CFDictionaryGetTypeID()
            ? nullptr
            : static_cast<CFURLRef>(Get(proxy, kCFProxyAutoConfigurationURLKey, CFURLGetTypeID()));
    if (pac != nullptr) {
      return Execute(nullptr, pac, target.ref, timeout);
    }
  }
  std::vector<PacEntry> entries = Entries(list.ref);
  if (entries.empty()) {
    return {{}, utils::Error("no proxy auto-configuration was found on the network")};
  }
  return {entries, {}};
}

}  // namespace net
