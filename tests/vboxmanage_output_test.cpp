// Tests for reading VBoxManage's output, on the tool's literal output.
#include "vbox/vboxmanage_output.h"

#include <gtest/gtest.h>

namespace {

// Two networks as VirtualBox 7 prints them, each with a blank line after its GUID and one at
// its end; the second is switched off.
constexpr const char kTwoNetworks[] =
    "Name:            HostNetwork\n"
    "GUID:            5d4c3b2a-1f0e-4d9c-8b7a-000000000001\n"
    "\n"
    "State:           Enabled\n"
    "NetworkMask:     255.255.255.0\n"
    "LowerIP:         192.168.56.1\n"
    "UpperIP:         192.168.56.199\n"
    "VBoxNetworkName: hostonly-HostNetwork\n"
    "\n"
    "Name:            Lab Net\n"
    "GUID:            5d4c3b2a-1f0e-4d9c-8b7a-000000000002\n"
    "\n"
    "State:           Disabled\n"
    "NetworkMask:     255.255.0.0\n"
    "LowerIP:         10.1.0.1\n"
    "UpperIP:         10.1.0.99\n"
    "VBoxNetworkName: hostonly-Lab Net\n"
    "\n";

TEST(VBoxManageOutputTest, Version) {
  const struct {
    const char* output;
    std::optional<int> major;
  } cases[] = {
      {"7.1.6r167084\n", 7},
      {"7.2.0_BETA1r168000\n", 7},
      {"6.1.50r161033\r\n", 6},
      // A warning before the version line.
      {"WARNING: The vboxdrv kernel module is not loaded.\n7.0.20r163906\n", 7},
      {"VirtualBox\n", std::nullopt},
      {"", std::nullopt},
      {"x7.1.6r1\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vbox::MajorVersion(c.output), c.major) << c.output;
}

TEST(VBoxManageOutputTest, ExactVmLine) {
  const std::string list =
      "\"nebrix-amd64-old\" {00000000-0000-4000-8000-000000000001}\n"
      "\"Nebrix-AMD64\" {00000000-0000-4000-8000-000000000002}\n"
      "\"nebrix-amd64\" {00000000-0000-4000-8000-000000000003}\r\n";
  EXPECT_EQ(vbox::VmUuid(list, "nebrix-amd64"), "00000000-0000-4000-8000-000000000003");
  EXPECT_EQ(vbox::VmUuid(list, "nebrix"), std::nullopt);
  EXPECT_EQ(vbox::VmUuid("\"nebrix-amd64\" {}\n\"<inaccessible>\" {x}\n", "nebrix-amd64"),
            std::nullopt);
}

TEST(VBoxManageOutputTest, HostOnlyAdapters) {
  const std::vector<vbox::Adapter> adapters = vbox::HostOnlyAdapters(
      "name=\"nebrix-amd64\"\n"
      "description=\"nic4=\\\"hostonly\\\"\"\n"
      "nic1=\"hostonly\"\n"
      "hostonlyadapter1=\"vboxnet0\"\n"
      "nictype1=\"82540EM\"\n"
      "nic2=\"nat\"\n"
      "nic3=\"hostonlynetwork\"\n"
      "hostonly-network3=\"Host \\\"Only\\\" Net\"\n"
      "nic5=hostonly\n"
      "nic10=\"hostonlynetwork\"\n"
      "hostonly-network10=\"ten\"\n");
  ASSERT_EQ(adapters.size(), 3u);
  EXPECT_EQ(adapters[0].slot, 1);
  EXPECT_EQ(adapters[0].kind, "hostonly");
  EXPECT_EQ(adapters[1].slot, 3);
  EXPECT_EQ(adapters[1].network, "Host \"Only\" Net");
  EXPECT_EQ(adapters[2].slot, 10);
  EXPECT_EQ(adapters[2].network, "ten");
}

TEST(VBoxManageOutputTest, HostOnlyNetworks) {
  const struct {
    const char* name;
    std::string list;
    std::vector<std::string> expected;  // name|mask|lower|enabled of each network
  } cases[] = {
      {"two, with the tool's blank lines",
       kTwoNetworks,
       {"HostNetwork|255.255.255.0|192.168.56.1|1", "Lab Net|255.255.0.0|10.1.0.1|0"}},
      {"without blank lines, and Windows line ends",
       "Name: A\r\nState: Enabled\r\nNetworkMask: 255.0.0.0\r\nLowerIP: 10.0.0.1\r\n"
       "Name: B\r\nNetworkMask: 255.255.255.0\r\nLowerIP: 192.168.7.1\r\n",
       {"A|255.0.0.0|10.0.0.1|1", "B|255.255.255.0|192.168.7.1|1"}},
      {"lines before the first name belong to no network",
       "LowerIP: 1.2.3.4\n\nName: only\n",
       {"only|||1"}},
      {"none", "", {}},
      // On a Mac set to another language, without LC_ALL=C: nothing is recognised.
      {"translated", "Nom :            HostNetwork\nÉtat :           Activé\n", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const vbox::Network& n : vbox::Networks(c.list)) {
      got.push_back(n.name + "|" + n.mask + "|" + n.lower_ip + "|" + (n.enabled ? "1" : "0"));
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(VBoxManageOutputTest, DefaultMachineFolder) {
  const struct {
    std::string properties;
    std::optional<std::string> folder;
  } cases[] = {
      {"API version:                     7_1\n"
       "Minimum guest RAM size:          4 Megabytes\n"
       "Default machine folder:          /Users/ada/VirtualBox VMs\n"
       "Raw-mode Supported:              no\n",
       "/Users/ada/VirtualBox VMs"},
      {"Default machine folder:          /Users/ada/Machines Über\r\n", "/Users/ada/Machines Über"},
      {"Default machine folder:          \n", std::nullopt},
      {"Dossier par défaut des machines : /Users/ada/VirtualBox VMs\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vbox::DefaultMachineFolder(c.properties), c.folder) << c.properties;
  }
}

// The import's combined output as the tool writes it, in pieces of a few bytes (each holding
// one "%" at most) and whole: only the run after "OK." counts, each percentage once; a piece
// that holds several shows the last.
TEST(VBoxManageOutputTest, ImportPercentages) {
  const std::string read_run = "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n";
  const std::string output = read_run +
                             "Interpreting /Users/ada/Downloads/nebrix-amd64.ova...\n"
                             "OK.\n"
                             "Virtual system 0:\n"
                             " 0: Suggested OS type: \"Debian_64\"\n"
                             " 8: Description \"uses 100% of one CPU\"\n"
                             "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n"
                             "Successfully imported the appliance.\n";
  const std::vector<int> all = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
  for (size_t size : {size_t{1}, size_t{2}, size_t{3}, output.size()}) {
    vbox::ImportProgress progress;
    std::vector<int> shown;
    for (size_t at = 0; at < output.size(); at += size) {
      if (std::optional<int> p = progress.Take(std::string_view(output).substr(at, size))) {
        shown.push_back(*p);
      }
    }
    EXPECT_EQ(shown, size == output.size() ? std::vector<int>{100} : all) << size;
  }

  // A cancelled import, and one that failed at once: the line shows where it stopped.
  const struct {
    std::string output;
    std::vector<int> shown;
  } stopped[] = {
      {read_run + "Interpreting x...\nOK.\n0%...10%...20%...CANCELED\n", {0, 10, 20}},
      {read_run + "Interpreting x...\nOK.\n0%...\nVBoxManage: error: Appliance import failed\n",
       {0}},
      {read_run + "VBoxManage: error: Appliance read failed\n", {}},
  };
  for (const auto& c : stopped) {
    vbox::ImportProgress progress;
    std::vector<int> shown;
    for (const char ch : c.output) {
      if (std::optional<int> p = progress.Take(std::string_view(&ch, 1))) shown.push_back(*p);
    }
    EXPECT_EQ(shown, c.shown) << c.output;
  }
}

}  // namespace
