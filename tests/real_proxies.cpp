// The daemons behind the real-proxy tests: starting one, waiting until it listens, stopping
// it; the programs they need; and the KDC. squid and dante are in real_proxies_servers.cpp.
#include "real_proxies.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

namespace realproxy {

namespace {

// How long a daemon may take to listen, and to end once asked.
constexpr std::chrono::seconds kListenWait{30};
constexpr std::chrono::seconds kStopWait{10};

// The KDC's master key password, which only kdb5_util and the stash file see.
constexpr const char* kMasterPassword = "master-key-password";

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The environment that points MIT Kerberos' programs at kdc's files alone.
std::vector<std::string> KdcEnv(const Kdc& kdc) {
  return {"KRB5_CONFIG=" + kdc.krb5_conf, "KRB5_KDC_PROFILE=" + kdc.dir + "/kdc.conf"};
}

// Runs a short program to its end; fails with its output unless it exits 0.
utils::Error Run(const std::vector<std::string>& argv, const std::string& input,
                 const std::vector<std::string>& env) {
  const testutil::ChildRun run = testutil::RunChild(argv, input, "", env);
  if (run.exit_status == 0) {
    return {};
  }
  return utils::Error::Format("%s exited with %d: %s%s", argv[0].c_str(), run.exit_status,
                              run.out.c_str(), run.err.c_str());
}

// krb5.conf: the realm and its KDC, and no DNS at all. With dns_canonicalize_hostname and
// rdns false, a client asks for HTTP/<the name it was given>, so the proxy named "localhost"
// is HTTP/localhost and the one named 127.0.0.1 is HTTP/127.0.0.1, as the documentation's
// "Principal names and DNS" describes
// (https://web.mit.edu/kerberos/krb5-1.20/doc/admin/princ_dns.html). udp_preference_limit 1
// sends every request over TCP, the one port the test waits on.
std::string Krb5Conf(int port) {
  return utils::Sprintf(
      "[libdefaults]\n  default_realm = %s\n  dns_lookup_kdc = false\n"
      "  dns_lookup_realm = false\n  dns_canonicalize_hostname = false\n  rdns = false\n"
      "  udp_preference_limit = 1\n[realms]\n  %s = {\n    kdc = 127.0.0.1:%d\n  }\n",
      kRealm, kRealm, port);
}

// kdc.conf (found through KRB5_KDC_PROFILE): the database, stash and logs in dir, and
// kdc_listen/kdc_tcp_listen on loopback only
// (https://web.mit.edu/kerberos/krb5-current/doc/admin/conf_files/kdc_conf.html).
std::string KdcConf(const std::string& dir, int port) {
  return utils::Sprintf(
      "[kdcdefaults]\n  kdc_listen = 127.0.0.1:%d\n  kdc_tcp_listen = 127.0.0.1:%d\n"
      "[realms]\n  %s = {\n    database_name = %s/principal\n    key_stash_file = %s/stash\n"
      "    acl_file = %s/kadm5.acl\n  }\n[logging]\n  kdc = FILE:%s/kdc.log\n"
      "  admin_server = FILE:%s/kadmin.log\n  default = FILE:%s/krb5.log\n",
      port, port, kRealm, dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str(),
      dir.c_str());
}

}  // namespace

std::string MissingPrograms() {
  struct Program {
    const char* path;
    const char* package;
  } const programs[] = {
      {"/usr/sbin/squid", "squid"},
      {"/usr/lib/squid/basic_ncsa_auth", "squid"},
      {"/usr/lib/squid/negotiate_kerberos_auth", "squid"},
      {"/usr/sbin/danted", "dante-server"},
      {"/usr/sbin/krb5kdc", "krb5-kdc"},
      {"/usr/sbin/kdb5_util", "krb5-kdc"},
      {"/usr/sbin/kadmin.local", "krb5-admin-server"},
      {"/usr/bin/kinit", "krb5-user"},
      {"/usr/bin/openssl", "openssl"},
      {"/usr/bin/setsid", "util-linux"},
  };
  std::string missing;
  for (const Program& p : programs) {
    if (::access(p.path, X_OK) != 0) {
      missing += utils::Sprintf(
          "%s is missing: install the Debian package %s (scripts/setup "
          "installs it)\n",
          p.path, p.package);
    }
  }
  return missing;
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The daemon runs under setsid(1), in a process group of its own (its id the daemon's, as
// setsid does not fork a process that leads no group), so that Stop also reaches the helpers
// and workers it starts.
utils::Error Peer::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         int port, std::chrono::milliseconds wait) {
  std::vector<std::string> in_group = {"/usr/bin/setsid"};
  in_group.insert(in_group.end(), argv.begin(), argv.end());
  child_ = testutil::StartChild(in_group, "", "", env);
  port_ = port;
  signalled_ = false;
  reaped_ = false;
  int status = 0;
  const bool listening = WaitFor(
      [&] {
        reaped_ = ::waitpid(child_.pid, &status, WNOHANG) == child_.pid;
        return reaped_ || Accepts(port);
      },
      wait);
  if (listening && !reaped_) {
    return {};
  }
  const std::string err = testutil::ReadFile(child_.io->Join("err"));
  Stop();
  if (listening) {
    return utils::Error::Format("%s ended (status %d) before it listened: %s", argv[0].c_str(),
                                status, err.c_str());
  }
  return utils::Error::Format("%s did not listen on 127.0.0.1:%d within %lld ms: %s",
                              argv[0].c_str(), port, static_cast<long long>(wait.count()),
                              err.c_str());
}

void Peer::Signal() {
  if (child_.pid > 0 && !signalled_) {
    ::kill(-child_.pid, SIGTERM);
    signalled_ = true;
  }
}

void Peer::Stop() {
  if (child_.pid <= 0) {
    return;
  }
  Signal();
  const pid_t group = child_.pid;
  const auto ended = [&] {
    reaped_ = reaped_ || ::waitpid(group, nullptr, WNOHANG) == group;
    return reaped_ && ::kill(-group, 0) != 0 && errno == ESRCH;
  };
  if (!WaitFor(ended, kStopWait)) {
    ::kill(-group, SIGKILL);
    WaitFor(ended, kStopWait);
  }
  child_.pid = -1;
}

// The master key, the principals and the keytab come from kdb5_util create -s and
// kadmin.local's addprinc and ktadd -k, as the KDC installation guide does them
// (https://web.mit.edu/kerberos/krb5-current/doc/admin/install_kdc.html); krb5kdc -n stays in
// the foreground
// (https://web.mit.edu/kerberos/krb5-current/doc/admin/admin_commands/krb5kdc.html).
utils::Error StartKdc(const std::string& dir, Kdc* kdc) {
  ::mkdir(dir.c_str(), 0755);
  kdc->dir = dir;
  kdc->krb5_conf = dir + "/krb5.conf";
  kdc->keytab = dir + "/http.keytab";
  const int port = FreePort();
  testutil::WriteFile(kdc->krb5_conf, Krb5Conf(port));
  testutil::WriteFile(dir + "/kdc.conf", KdcConf(dir, port));
  const std::vector<std::string> env = KdcEnv(*kdc);
  utils::Error error =
      Run({"/usr/sbin/kdb5_util", "create", "-s", "-P", kMasterPassword, "-r", kRealm}, "", env);
  if (error) {
    return error.Wrap("failed to create the KDC's database");
  }
  const std::string commands = utils::Sprintf(
      "addprinc -pw %s %s\naddprinc -randkey HTTP/localhost\nktadd -k %s HTTP/localhost\n",
      kKerberosPassword, kUser, kdc->keytab.c_str());
  error = Run({"/usr/sbin/kadmin.local", "-r", kRealm}, commands, env);
  if (error) {
    return error.Wrap("failed to add the principals");
  }
  // squid's helper reads it as squid's own user.
  ::chmod(kdc->keytab.c_str(), 0644);
  error = kdc->daemon.Start({"/usr/sbin/krb5kdc", "-n", "-r", kRealm}, env, port, kListenWait);
  return error ? error.Wrap("failed to start krb5kdc") : utils::Error();
}

utils::Error Kinit(const Kdc& kdc, const std::string& ccache) {
  const utils::Error error = Run({"/usr/bin/kinit", kUser}, std::string(kKerberosPassword) + "\n",
                                 {"KRB5_CONFIG=" + kdc.krb5_conf, "KRB5CCNAME=FILE:" + ccache});
  return error ? error.Wrap("failed to get a ticket") : utils::Error();
}

}  // namespace realproxy
