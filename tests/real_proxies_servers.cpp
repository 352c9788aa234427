// squid and dante for the real-proxy tests, each with a configuration of its own.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "real_proxies.h"

namespace realproxy {

namespace {

constexpr std::chrono::seconds kListenWait{30};

// The account squid and dante give up root for, as the Debian packages run them.
constexpr const char* kSquidUser = "proxy";
constexpr const char* kDanteUser = "nobody";

// kUser's line of an htpasswd-style file, with the password in Apache's MD5 form, one that
// basic_ncsa_auth reads ("MD5 - with optional salt and magic strings":
// https://manpages.ubuntu.com/manpages/noble/man8/basic_ncsa_auth.8.html).
utils::Result<std::string> PasswordLine() {
  const testutil::ChildRun run = testutil::RunChild(
      {"/usr/bin/openssl", "passwd", "-apr1", "-stdin"}, std::string(kBasicPassword) + "\n");
  if (run.exit_status != 0 || run.out.empty()) {
    return {"", utils::Error("openssl passwd failed: " + run.err)};
  }
  return {std::string(kUser) + ":" + run.out, {}};
}

// The sign-in lines: Negotiate through negotiate_kerberos_auth with the service principal of
// the proxy's name "localhost" (-s; the keytab comes from KRB5_KTNAME, as its manual has it:
// https://manpages.ubuntu.com/manpages/noble/man8/negotiate_kerberos_auth.8.html), Basic
// through basic_ncsa_auth, offered in the order of the auth_param lines
// (https://www.squid-cache.org/Doc/config/auth_param/). A request without an accepted
// sign-in meets "deny !signed_in", whose last ACL, proxy_auth, makes squid answer 407
// (https://www.squid-cache.org/Doc/config/http_access/).
std::string SignInLines(const std::string& dir, SignIn sign_in) {
  std::string lines;
  if (sign_in == SignIn::kNegotiate || sign_in == SignIn::kBoth) {
    lines += utils::Sprintf(
        "auth_param negotiate program /usr/lib/squid/negotiate_kerberos_auth "
        "-s HTTP/localhost@%s\nauth_param negotiate children 2\n",
        kRealm);
  }
  if (sign_in == SignIn::kBasic || sign_in == SignIn::kBoth) {
    lines += utils::Sprintf(
        "auth_param basic program /usr/lib/squid/basic_ncsa_auth %s/passwd\n"
        "auth_param basic realm nebrix-test\nauth_param basic children 2\n",
        dir.c_str());
  }
  if (sign_in != SignIn::kNone) {
    lines += "acl signed_in proxy_auth REQUIRED\nhttp_access deny !signed_in\n";
  }
  return lines;
}

// squid.conf (https://www.squid-cache.org/Doc/config/): every file squid writes in dir, no
// cache, DNS only to loopback, and an end without the default 30 s wait for open
// connections (shutdown_lifetime). cache_effective_user is what squid started as root
// switches to; as anyone else it runs as that user. CONNECT goes to any port of any address,
// loopback included: there is no "deny CONNECT !SSL_ports" nor "deny to_localhost" here.
std::string SquidConf(const std::string& dir, int port, SignIn sign_in) {
  std::string conf = utils::Sprintf(
      "http_port 127.0.0.1:%d\npid_filename %s/squid.pid\naccess_log stdio:%s/access.log\n"
      "cache_log %s/cache.log\ncache_store_log none\ncoredump_dir %s\n"
      "netdb_filename none\npinger_enable off\ndns_nameservers 127.0.0.1\n"
      "cache deny all\ncache_mem 8 MB\nshutdown_lifetime 0 seconds\n",
      port, dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str());
  if (::geteuid() == 0) {
    conf += utils::Sprintf("cache_effective_user %s\n", kSquidUser);
  }
  conf += SignInLines(dir, sign_in);
  conf += "http_access allow localhost\nhttp_access deny all\n";
  return conf;
}

// danted.conf (https://manpages.ubuntu.com/manpages/jammy/man5/danted.conf.5.html): a
// SOCKS5 server on loopback without a sign-in (clientmethod and socksmethod none) that
// connects from 127.0.0.1 to any address, and logs each connection it passes.
std::string DanteConf(const std::string& dir, int port) {
  std::string conf = utils::Sprintf(
      "logoutput: %s/danted.log\ninternal: 127.0.0.1 port = %d\nexternal: 127.0.0.1\n"
      "clientmethod: none\nsocksmethod: none\n",
      dir.c_str(), port);
  if (::geteuid() == 0) {
    conf += utils::Sprintf("user.unprivileged: %s\n", kDanteUser);
  }
  conf +=
      "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: error connect disconnect\n}\n"
      "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n"
      "  log: error connect disconnect\n}\n";
  return conf;
}

// Hands dir to squid's user when squid starts as root, so that it can write its logs there.
utils::Error OpenToSquid(const std::string& dir) {
  if (::geteuid() != 0) {
    return {};
  }
  const passwd* user = ::getpwnam(kSquidUser);
  if (user == nullptr) {
    return utils::Error::Format("there is no user %s for squid to run as", kSquidUser);
  }
  if (::chown(dir.c_str(), user->pw_uid, user->pw_gid) != 0) {
    return utils::Error::Format("cannot hand %s to %s", dir.c_str(), kSquidUser);
  }
  return {};
}

}  // namespace

// squid -N stays in the foreground; -n names the instance, which its shared memory segments
// in /dev/shm carry, so that squids running at once do not share them (squid(8):
// https://man.cx/squid(8)).
utils::Error StartSquid(const std::string& dir, SignIn sign_in, const Kdc* kdc, Squid* squid) {
  ::mkdir(dir.c_str(), 0755);
  squid->dir = dir;
  squid->access_log = dir + "/access.log";
  const int port = FreePort();
  squid->service = utils::Sprintf("nebrixtest%dp%d", static_cast<int>(::getpid()), port);
  utils::Error error = OpenToSquid(dir);
  if (error) {
    return error;
  }
  if (sign_in == SignIn::kBasic || sign_in == SignIn::kBoth) {
    const utils::Result<std::string> line = PasswordLine();
    if (line.error) {
      return line.error;
    }
    testutil::WriteFile(dir + "/passwd", line.value);
  }
  testutil::WriteFile(dir + "/squid.conf", SquidConf(dir, port, sign_in));
  std::vector<std::string> env;
  if (kdc != nullptr) {
    // The helper's keytab, and its replay cache in dir instead of /var/tmp (MIT Kerberos'
    // environment variables:
    // https://web.mit.edu/kerberos/krb5-current/doc/admin/env_variables.html).
    env = {"KRB5_CONFIG=" + kdc->krb5_conf, "KRB5_KTNAME=FILE:" + kdc->keytab,
           "KRB5RCACHEDIR=" + dir};
  }
  error = squid->daemon.Start(
      {"/usr/sbin/squid", "-N", "-n", squid->service, "-f", dir + "/squid.conf"}, env, port,
      kListenWait);
  return error ? error.Wrap("failed to start squid (its log: " +
                            testutil::ReadFile(dir + "/cache.log") + ")")
               : utils::Error();
}

void StopSquid(Squid* squid) {
  squid->daemon.Stop();
  // A squid that had to be killed leaves its segments behind.
  std::error_code ec;
  const std::string prefix = squid->service + "-";
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
    if (!squid->service.empty() && entry.path().filename().string().rfind(prefix, 0) == 0) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

// danted stays in the foreground without -D; -N 1 starts one process to take connections
// (danted(8): https://manpages.ubuntu.com/manpages/noble/man8/danted.8.html).
utils::Error StartDante(const std::string& dir, Dante* dante) {
  ::mkdir(dir.c_str(), 0755);
  dante->dir = dir;
  dante->log = dir + "/danted.log";
  const int port = FreePort();
  testutil::WriteFile(dir + "/danted.conf", DanteConf(dir, port));
  const utils::Error error = dante->daemon.Start(
      {"/usr/sbin/danted", "-f", dir + "/danted.conf", "-p", dir + "/danted.pid", "-N", "1"}, {},
      port, kListenWait);
  return error ? error.Wrap("failed to start danted") : utils::Error();
}

}  // namespace realproxy
