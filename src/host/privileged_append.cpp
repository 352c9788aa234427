// Appending lines to the hosts file with administrator rights, through osascript.
#include "host/privileged_append.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "utils/interrupt.h"
#include "utils/io.h"
#include "utils/log.h"
#include "utils/process.h"
#include "utils/quote.h"

namespace host {

namespace {

// How many taken names to step over before giving up; with random names even a second
// attempt means something is odd.
constexpr int kCreateAttempts = 100;

// The script path goes into the shell command unquoted, so it may hold only characters
// that the shell does not treat specially.
bool IsPlainPath(std::string_view path) {
  if (path.empty()) {
    return false;
  }
  for (char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '.' || c == '_' || c == '-';
    if (!plain) {
      return false;
    }
  }
  return true;
}

// A script that an interruption removes, from the moment it exists until it is removed.
struct Script {
  std::string path;
  int interrupt_slot = -1;
};

// Removes the script and stops it being removed again on an interruption, in this order,
// so there is no moment when it exists and nothing would remove it.
void RemoveScript(const Script& script) {
  ::unlink(script.path.c_str());
  utils::ForgetOnInterrupt(script.interrupt_slot);
}

// Creates a new file for the script, never opening anything that is already there (a
// symbolic link included), writes it whole and closes it.
utils::Result<Script> CreateScript(const std::string& text, const ScriptPathSource& next_path) {
  for (int attempt = 0;; ++attempt) {
    std::string path = next_path();
    if (!IsPlainPath(path)) {
      return {{},
              utils::Error::Format("script path %s holds characters other than letters, "
                                   "digits, \"/\", \".\", \"_\" and \"-\"",
                                   path.c_str())};
    }
    Script script;
    int fd = -1;
    int open_errno = 0;
    {
      // An interruption between creating the file and registering it would leave it behind.
      utils::InterruptsDeferred deferred;
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
      open_errno = errno;
      if (fd >= 0) {
        script = {path, utils::RemoveOnInterrupt(path)};
      }
    }
    if (fd < 0) {
      const int err = open_errno;
      if (err == EEXIST && attempt + 1 < kCreateAttempts) {
        continue;
      }
      return {{}, utils::Error::Format("cannot create %s: %s", path.c_str(), std::strerror(err))};
    }
    utils::Error err = utils::WriteAll(fd, text);
    if (::close(fd) != 0 && !err) {
      err = utils::Error(std::strerror(errno));
    }
    if (err) {
      RemoveScript(script);
      return {{}, err.Wrap("cannot write " + path)};
    }
    return {script, {}};
  }
}

// Removes the script on every way out of the append.
class ScriptRemover {
 public:
  explicit ScriptRemover(Script script) : script_(std::move(script)) {}
  ~ScriptRemover() { RemoveScript(script_); }
  ScriptRemover(const ScriptRemover&) = delete;
  ScriptRemover& operator=(const ScriptRemover&) = delete;

 private:
  Script script_;
};

}  // namespace

std::string EntryText(const std::vector<std::string>& entries, bool after_unterminated_line) {
  std::string text = after_unterminated_line ? "\n" : "";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) {
      text += '\n';
    }
    text += entries[i];
  }
  return text;
}

std::string HostsAppendScript(const std::string& hosts_path, const std::string& entry_text) {
  // printf prints its argument as it is, where echo might read escapes or options in it.
  return "# !/bin/bash\nprintf '%s\\n' " + utils::ShellQuote(entry_text) + " | tee -a -- " +
         utils::ShellQuote(hosts_path) + "\n";
}

std::string RandomScriptPath(const std::string& dir) {
  unsigned char random[12];
  ::arc4random_buf(random, sizeof random);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "nebrix-hosts-";
  for (unsigned char byte : random) {
    name += kHex[byte >> 4];
    name += kHex[byte & 0x0F];
  }
  return dir + "/" + name + ".sh";
}

utils::Error writeEntriesToHostsFileWithPrivileges(const std::string& hosts_path,
                                                   const std::vector<std::string>& entries,
                                                   bool after_unterminated_line,
                                                   const Settings& settings) {
  return writeEntriesToHostsFileWithPrivileges(
      hosts_path, entries, after_unterminated_line,
      [&settings] { return RandomScriptPath(settings.TempDir); });
}

utils::Error writeEntriesToHostsFileWithPrivileges(const std::string& hosts_path,
                                                   const std::vector<std::string>& entries,
                                                   bool after_unterminated_line,
                                                   const ScriptPathSource& next_path) {
  const std::string script =
      HostsAppendScript(hosts_path, EntryText(entries, after_unterminated_line));
  utils::Result<Script> created = CreateScript(script, next_path);
  if (created.error) {
    return created.error.Wrap("failed to write temporary script");
  }
  const std::string path = created.value.path;
  ScriptRemover remover(std::move(created.value));

  const std::string apple_script = utils::AdministratorScript("bash " + path);
  utils::Result<std::string> run =
      utils::StderrOutput(utils::MakeCommand("osascript", {"-e", apple_script}));
  if (run.error) {
    // The tool's own text goes in exactly as captured, a line end at its end included.
    return utils::Error("failed to execute osascript: " + run.value + " - " + run.error.text());
  }
  utils::Log("[INFO] Successfully added entries to hosts file with elevated privileges (macOS).");
  return {};
}

}  // namespace host
