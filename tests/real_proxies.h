// Real proxies and a Kerberos KDC on loopback for the proxy tests, from Debian's packages:
// squid (without a sign-in, with Basic, with Negotiate, with both), dante as a SOCKS5 proxy
// and MIT Kerberos' KDC. Each runs as the current user (squid and dante give up root for a
// user of their own), at a free port on 127.0.0.1, with a configuration of its own in a
// folder the caller gives; none writes a system path. Each is stopped with its object.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "test_util.h"
#include "utils/error.h"

namespace realproxy {

// The realm of the test KDC, its one user and the user's passwords: the Kerberos one, and the
// one squid's Basic sign-in takes.
inline constexpr const char* kRealm = "NEBRIX.TEST";
inline constexpr const char* kUser = "alice";
inline constexpr const char* kKerberosPassword = "kerberos-secret-4711";
inline constexpr const char* kBasicPassword = "basic-secret-0815";

// "" when every program these peers run is installed; otherwise a line for each one missing,
// naming its Debian package and that scripts/setup installs it.
std::string MissingPrograms();

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int FreePort();

// Calls done until it returns true, every 20 ms, for at most wait. True once it did.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds wait);

// A daemon started in the foreground, in a process group of its own. Stop (and the
// destructor) ends the group, the daemon's helpers included: SIGTERM, then SIGKILL to what is
// left after 10 s.
class Peer {
 public:
  Peer() = default;
  ~Peer() { Stop(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Starts argv (argv[0] a full path) with env added to this process's environment, and
  // returns once 127.0.0.1:port accepts a connection. Fails, with the peer stopped, when it
  // ends first or does not listen within wait.
  utils::Error Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     int port, std::chrono::milliseconds wait);
  // Asks the group to end (SIGTERM) without waiting; Stop then waits.
  void Signal();
  void Stop();
  int port() const { return port_; }

 private:
  testutil::StartedChild child_;
  int port_ = 0;
  bool signalled_ = false;
  bool reaped_ = false;
};

// The KDC of kRealm, with the principals kUser (kKerberosPassword) and HTTP/localhost, whose
// key is in keytab.
struct Kdc {
  std::string dir;
  std::string krb5_conf;  // for KRB5_CONFIG: the realm, its KDC, no DNS canonicalization
  std::string keytab;     // HTTP/localhost@kRealm
  Peer daemon;
};
// Makes the realm's database in dir and starts krb5kdc.
utils::Error StartKdc(const std::string& dir, Kdc* kdc);
// Gets kUser's ticket (kinit, the password on its standard input) into the cache file ccache.
utils::Error Kinit(const Kdc& kdc, const std::string& ccache);

// Which sign-ins a squid asks for; with both, Negotiate is offered first.
enum class SignIn { kNone, kBasic, kNegotiate, kBoth };

struct Squid {
  std::string dir;
  std::string access_log;  // squid's native format, which names the user it saw
  std::string service;     // its name (-n), which its shared memory segments carry
  Peer daemon;
};
// Starts squid in dir asking for sign_in: Basic against a password file for kUser, Negotiate
// with kdc's keytab (kdc may be null without Negotiate).
utils::Error StartSquid(const std::string& dir, SignIn sign_in, const Kdc* kdc, Squid* squid);
// Stops squid and removes any shared memory segment it left.
void StopSquid(Squid* squid);

struct Dante {
  std::string dir;
  std::string log;  // one line for each connection it passed
  Peer daemon;
};
// Starts danted in dir as a SOCKS5 proxy without a sign-in.
utils::Error StartDante(const std::string& dir, Dante* dante);

}  // namespace realproxy
