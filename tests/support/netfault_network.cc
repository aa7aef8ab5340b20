/*
 * Builds a small network out of Linux namespaces, a client host and a server host joined by a hub,
 * and spoils the path between them on request. Loss comes from nftables rules in the hub; delay,
 * jitter and bandwidth limits come from a detour through vde_switch and wirefilter, which is put
 * in and taken out while the hosts stay up. Nearly all of it is done by running system commands
 * through Run, and a failed command ends the set-up it belongs to. Start comes before the other
 * Network calls, and Stop undoes whatever part of it was reached. Namespace and folder names carry
 * the process id, so that RemoveStale can tell leftovers of dead processes from those in use.
 */
#include "support/netfault_network.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/child_process.h"

namespace netfault {

namespace {

constexpr int kCommandWaitMs = 15000;
constexpr char kNetnsFolder[] = "/run/netns";
constexpr char kRulesTable[] = "velnf";
// Fixed hardware addresses with permanent neighbour entries: address
// resolution is a local matter on a real network, not something that
// crosses the delayed or lossy path, so it is kept out of the link.
constexpr char kClientMac[] = "02:00:0a:c9:00:02";
constexpr char kServerMac[] = "02:00:0a:c9:00:01";

// The steady clock keeps deadlines unaffected by changes to the system time.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool FindProgram(const std::string& name) {
  for (const char* folder : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    if (access((std::string(folder) + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The process id a name of ours carries after the prefix; 0 when none.
pid_t OwnerOf(const std::string& name) {
  const std::string prefix = kNamePrefix;
  if (name.compare(0, prefix.size(), prefix) != 0) return 0;
  size_t end = prefix.size();
  while (end < name.size() && isdigit(static_cast<unsigned char>(name[end]))) ++end;
  if (end == prefix.size()) return 0;
  // For a name made of the prefix and "123-ah" the digits end before the dash, which gives 123.
  return static_cast<pid_t>(std::atol(name.substr(prefix.size(), end - prefix.size()).c_str()));
}

// Signal 0 only tests for existence. EPERM means the process is there but belongs to someone else,
// so it counts as alive.
bool Alive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// Kills every process inside the namespace (by id) and waits for them.
void KillInside(const std::string& ns) {
  // The list is read anew each round, because a process may have forked before it was killed and a
  // killed one takes a moment to go. After 50 rounds, at least a second of sleeping, it gives up,
  // so callers cannot rely on an empty namespace.
  for (int round = 0; round < 50; ++round) {
    std::string output;
    Run({"ip", "netns", "pids", ns}, &output);
    std::istringstream lines(output);
    std::vector<pid_t> pids;
    for (long pid; lines >> pid;) {
      // The test process itself can be listed after EnterClient, and must not be killed.
      if (pid > 1 && pid != getpid()) pids.push_back(static_cast<pid_t>(pid));
    }
    if (pids.empty()) return;
    for (pid_t pid : pids) kill(pid, SIGKILL);
    // Our own children (a server started by us) are reaped by their owners;
    // daemons belong to init.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Processes go first: a namespace lives on while a process is in it, even after its name is
// deleted.
void RemoveNamespace(const std::string& ns) {
  KillInside(ns);
  Run({"ip", "netns", "del", ns});
}

bool LinkHasCarrier(const std::string& ns, const std::string& device) {
  std::string output;
  if (!Run({"ip", "-n", ns, "-o", "link", "show", device}, &output)) return false;
  // LOWER_UP is the flag ip prints for a device with carrier. A tap device gets it only while a
  // program holds it open, which is what SetShape waits for.
  return output.find("LOWER_UP") != std::string::npos;
}

}  // namespace

bool Run(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty()) return false;
  testsupport::ChildOptions options;
  options.search_path = true;
  testsupport::RunResult run =
      testsupport::RunProgram(argv[0], {argv.begin() + 1, argv.end()}, options, kCommandWaitMs);
  // What a failing command said is the clue to a broken set-up.
  if (run.status != 0) std::fputs(run.err.c_str(), stderr);
  // A program that ran and failed still hands over its output. With a negative status the string
  // is left as it was.
  if (output != nullptr && run.status >= 0) *output = run.out;
  return run.status == 0;
}

// Returns "" when everything needed is there, otherwise the first thing found missing, in words
// fit for a skip message. The cheap checks come first; the kernel features are then tried out.
std::string MissingPrerequisite() {
  utsname system{};
  if (uname(&system) != 0 || std::string(system.sysname) != "Linux") {
    return "needs Linux (network namespaces)";
  }
  if (geteuid() != 0) return "needs root (network namespaces, bridges, nftables)";
  for (const char* program : {"ip", "nft", "vde_switch", "wirefilter", "setsid"}) {
    if (!FindProgram(program)) {
      return std::string("needs the program ") + program +
             " (packages iproute2, nftables, vde2, util-linux)";
    }
  }
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun (kernel tun/tap)";
  // The kernel features are tried for real in a namespace of our own.
  const std::string probe = std::string(kNamePrefix) + std::to_string(getpid()) + "-probe";
  // Each branch runs only if the commands before it succeeded, so the first failure sets the
  // reason. The devices are made inside the probe namespace and vanish with it.
  std::string why;
  if (!Run({"ip", "netns", "add", probe})) {
    why = "the kernel refuses network namespaces (ip netns add)";
  } else if (!Run({"ip", "-n", probe, "link", "add", "p0", "type", "veth", "peer", "name",
                   "p1"})) {
    why = "the kernel has no veth devices";
  } else if (!Run({"ip", "-n", probe, "link", "add", "pb", "type", "bridge"})) {
    why = "the kernel has no bridges";
  } else if (!Run({"ip", "-n", probe, "tuntap", "add", "dev", "pt", "mode", "tap"})) {
    why = "the kernel has no tun/tap devices";
  } else if (!Run({"ip", "netns", "exec", probe, "nft", "add", "table", "bridge", kRulesTable})) {
    why = "the kernel has no nftables bridge family (nf_tables, nft_chain_filter)";
  }
  // Reached on success and failure alike, so the probe does not outlive the check.
  RemoveNamespace(probe);
  return why;
}

void RemoveStale() {
  std::error_code ignored;
  // The folder need not exist before a first namespace has been added.
  if (std::filesystem::is_directory(kNetnsFolder, ignored)) {
    for (const auto& entry : std::filesystem::directory_iterator(kNetnsFolder, ignored)) {
      const std::string name = entry.path().filename().string();
      pid_t owner = OwnerOf(name);
      // Three cases are left alone: names that are not ours (owner 0), names of this process,
      // which another Network may be using, and names whose process still lives.
      if (owner != 0 && owner != getpid() && !Alive(owner)) RemoveNamespace(name);
    }
  }
  const std::filesystem::path temp = std::filesystem::temp_directory_path();
  for (const auto& entry : std::filesystem::directory_iterator(temp, ignored)) {
    const std::string name = entry.path().filename().string();
    pid_t owner = OwnerOf(name);
    if (owner != 0 && owner != getpid() && !Alive(owner)) {
      std::filesystem::remove_all(entry.path(), ignored);
    }
  }
}

// --- Network ------------------------------------------------------------------

Network::Network() = default;

Network::~Network() { Stop(); }

// Makes the hub and the client host, then the server host. Device names such as c0 and br0 can be
// fixed because they are unique within their namespace; only the namespaces and the folder need
// names of their own.
bool Network::Start(std::string* error, const std::string& tag) {
  const std::string base = std::string(kNamePrefix) + std::to_string(getpid()) + "-" + tag;
  hub_ns_ = base + "h";
  client_ns_ = base + "c";
  server_ns_ = base + "s";
  std::string pattern = (std::filesystem::temp_directory_path() / (base + "XXXXXX")).string();
  char* made = mkdtemp(&pattern[0]);
  if (made == nullptr) {
    *error = "cannot make a temporary folder";
    return false;
  }
  dir_ = made;
  // Set before the first command, so that Stop also clears up after a Start that failed halfway.
  started_ = true;
  // One step each, so a failure names the command.
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "netns", "add", hub_ns_},
      {"ip", "netns", "add", client_ns_},
      {"ip", "-n", hub_ns_, "link", "add", "br0", "type", "bridge"},
      {"ip", "-n", hub_ns_, "link", "set", "br0", "up"},
      {"ip", "link", "add", "c0", "netns", client_ns_, "address", kClientMac, "type", "veth",
       "peer", "name", "c0h", "netns", hub_ns_},
      {"ip", "-n", hub_ns_, "link", "set", "c0h", "master", "br0", "up"},
      {"ip", "-n", client_ns_, "addr", "add", std::string(kClientAddress) + "/24", "dev", "c0"},
      {"ip", "-n", client_ns_, "link", "set", "c0", "up"},
      {"ip", "-n", client_ns_, "link", "set", "lo", "up"},
      {"ip", "-n", client_ns_, "neigh", "replace", kServerAddress, "lladdr", kServerMac, "dev",
       "c0", "nud", "permanent"},
  };
  return RunSteps(steps, error) && StartServerHost(error);
}

// Kept apart from Start so that RebootServerHost can build the same host again, with the same
// name, addresses and place on br0.
bool Network::StartServerHost(std::string* error) {
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "netns", "add", server_ns_},
      {"ip", "link", "add", "s0", "netns", server_ns_, "address", kServerMac, "type", "veth",
       "peer", "name", "s0h", "netns", hub_ns_},
      {"ip", "-n", hub_ns_, "link", "set", "s0h", "master", "br0", "up"},
      {"ip", "-n", server_ns_, "addr", "add", std::string(kServerAddress) + "/24", "dev", "s0"},
      {"ip", "-n", server_ns_, "link", "set", "s0", "up"},
      {"ip", "-n", server_ns_, "link", "set", "lo", "up"},
      {"ip", "-n", server_ns_, "neigh", "replace", kClientAddress, "lladdr", kClientMac, "dev",
       "s0", "nud", "permanent"},
  };
  return RunSteps(steps, error);
}

bool Network::RebootServerHost(std::string* error) {
  // Without its device the old namespace's sockets (an orphan still
  // sending its FIN) reach nobody; the namespace goes when they give up.
  KillInside(server_ns_);
  // Deleting one end of a veth pair deletes the other, so s0h leaves the hub as well and
  // StartServerHost can create both names again.
  Run({"ip", "-n", server_ns_, "link", "del", "s0"});
  Run({"ip", "netns", "del", server_ns_});
  return StartServerHost(error);
}

bool Network::RunSteps(const std::vector<std::vector<std::string>>& steps, std::string* error) {
  for (const auto& step : steps) {
    if (!Run(step)) {
      std::string text;
      for (const std::string& word : step) text += word + " ";
      if (error != nullptr) *error = "failed: " + text;
      return false;
    }
  }
  return true;
}

void Network::Stop() {
  if (!started_) return;
  // The calling thread must be back in its home namespace first, or it would hold the client
  // namespace open after its deletion.
  LeaveClient();
  for (const std::string& ns : {hub_ns_, server_ns_, client_ns_}) RemoveNamespace(ns);
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  started_ = false;
  // The detour's devices and programs went with the hub namespace, so there is nothing left for
  // StopShape.
  shaped_ = false;
}

bool Network::RunIn(const std::string& ns, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
  return Run(argv);
}

bool Network::StopShape() {
  if (!shaped_) return true;
  // Ends vde_switch, wirefilter and the sleep that feeds it. They hold the tap devices open, so
  // they go before the devices.
  KillInside(hub_ns_);
  // Results are ignored here, since a SetShape that failed early may not have made these devices.
  Run({"ip", "-n", hub_ns_, "link", "del", "ta"});
  Run({"ip", "-n", hub_ns_, "link", "del", "tb"});
  Run({"ip", "-n", hub_ns_, "link", "del", "br1"});
  shaped_ = false;
  // Deleting br1 left c0h without a bridge; back on br0 it reaches the server directly again.
  return Run({"ip", "-n", hub_ns_, "link", "set", "c0h", "master", "br0"});
}

// Replaces the current shape rather than adding to it. The client's traffic then runs from c0h
// over br1 and ta into the switch, through wirefilter to tb, and over br0 to the server, and the
// same way back. A shape of all zeros leaves the direct path.
bool Network::SetShape(const Shape& shape) {
  if (!StopShape()) return false;
  if (shape.delay_ms == 0 && shape.jitter_ms == 0 && shape.bandwidth == 0) return true;
  // Set before anything is created, so that the next StopShape also takes down a detour that was
  // only partly built.
  shaped_ = true;
  const std::string socket_dir = dir_ + "/vde";
  std::error_code ignored;
  // A ctl socket left by an earlier switch would end the wait below before the new switch is
  // ready.
  std::filesystem::remove_all(socket_dir, ignored);
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "-n", hub_ns_, "tuntap", "add", "dev", "ta", "mode", "tap"},
      {"ip", "-n", hub_ns_, "tuntap", "add", "dev", "tb", "mode", "tap"},
      {"ip", "-n", hub_ns_, "link", "add", "br1", "type", "bridge"},
      {"ip", "-n", hub_ns_, "link", "set", "br1", "up"},
      {"ip", "-n", hub_ns_, "link", "set", "c0h", "master", "br1"},
      {"ip", "-n", hub_ns_, "link", "set", "ta", "master", "br1", "up"},
      {"ip", "-n", hub_ns_, "link", "set", "tb", "master", "br0", "up"},
  };
  for (const auto& step : steps) {
    if (!Run(step)) return false;
  }
  std::string filter;
  // A delay of 100 with jitter 20 gives " -d 100+20"; jitter alone gives " -d 0+20", as the jitter
  // can only be written after a delay.
  if (shape.delay_ms > 0 || shape.jitter_ms > 0) {
    filter += " -d " + std::to_string(shape.delay_ms);
    if (shape.jitter_ms > 0) filter += "+" + std::to_string(shape.jitter_ms);
  }
  if (shape.bandwidth > 0) filter += " -b " + std::to_string(shape.bandwidth);
  // wirefilter reads commands from stdin and ends at its end: a pipe from
  // sleep keeps it open. Run straight on the switch's socket, not through
  // dpipe, which damages packets.
  const std::string vde = "ip netns exec " + hub_ns_ + " vde_switch --daemon --hub --tap ta --sock " +
                          socket_dir + " </dev/null >" + dir_ + "/vde_switch.log 2>&1";
  // setsid -f puts the pipeline in the background in a session of its own, so Run returns at once.
  // It stays in the hub namespace, where KillInside finds it.
  const std::string wire = "ip netns exec " + hub_ns_ +
                           " setsid -f sh -c 'sleep infinity | wirefilter -v " + socket_dir +
                           ":tap://tb" + filter + "' </dev/null >" + dir_ +
                           "/wirefilter.log 2>&1";
  if (!Run({"sh", "-c", vde})) return false;
  // wirefilter connects to the switch's socket, so it may start only once that exists.
  const int64_t switch_deadline = NowMs() + 5000;
  while (!std::filesystem::exists(socket_dir + "/ctl", ignored)) {
    if (NowMs() > switch_deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!Run({"sh", "-c", wire})) return false;
  const int64_t deadline = NowMs() + 5000;
  // Carrier on ta shows that the switch is attached, on tb that wirefilter is. Before both are up,
  // frames sent by the client would be lost.
  while (!LinkHasCarrier(hub_ns_, "ta") || !LinkHasCarrier(hub_ns_, "tb")) {
    if (NowMs() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Replaces the whole rule set, so successive calls do not add up. Empty rules leave no table at
// all, and everything passes.
bool Network::ApplyRules(const std::string& rules) {
  // Declaring the table first makes the delete valid when it is missing;
  // the whole file is one transaction.
  std::string text = std::string("table bridge ") + kRulesTable + "\ndelete table bridge " +
                     kRulesTable + "\n";
  if (!rules.empty()) {
    text += std::string("table bridge ") + kRulesTable +
            " {\n chain relay {\n  type filter hook forward priority 0; policy accept;\n" + rules +
            " }\n}\n";
  }
  const std::string path = dir_ + "/rules.nft";
  {
    std::ofstream out(path);
    out << text;
  }
  // Run in the hub, whose bridges forward the frames between the hosts; nftables tables belong to
  // one namespace.
  return RunIn(hub_ns_, {"nft", "-f", path});
}

namespace {

// For 30 percent the rule matches when a random number from 0 to 99 is below 30. From 100 up the
// random part is left out and every packet matches; at 0 or less there is no rule.
std::string DropRule(const std::string& from, const std::string& to, int percent) {
  if (percent <= 0) return "";
  std::string rule = "  ip saddr " + from + " ip daddr " + to;
  if (percent < 100) rule += " numgen random mod 100 < " + std::to_string(percent);
  return rule + " drop\n";
}

}  // namespace

// The two directions have rules of their own, so acknowledgements can be lost at another rate than
// data, or not at all.
bool Network::DropEach(int to_server_percent, int to_client_percent) {
  return ApplyRules(DropRule(kClientAddress, kServerAddress, to_server_percent) +
                    DropRule(kServerAddress, kClientAddress, to_client_percent));
}

bool Network::Drop(Direction direction, int percent) {
  // The percentage is zeroed for the direction not asked for; a value that names neither single
  // direction applies it to both.
  return DropEach(direction == Direction::kToClient ? 0 : percent,
                  direction == Direction::kToServer ? 0 : percent);
}

// Ends the loss only; a shape set by SetShape stays.
bool Network::Heal() { return ApplyRules(""); }

// Moves only the calling thread, so sockets it opens from now on belong to the client host, and
// threads it starts inherit the namespace. Sockets keep the namespace they were created in. A
// second call while inside does nothing.
bool Network::EnterClient() {
  if (home_ns_fd_ >= 0) return true;
  // Remembers the way back and also marks the thread as inside. thread-self is used because
  // namespaces are held per thread.
  home_ns_fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int fd = open((std::string(kNetnsFolder) + "/" + client_ns_).c_str(), O_RDONLY | O_CLOEXEC);
  // setns is tried only when the home namespace is open, so the thread never enters without a way
  // back.
  bool ok = home_ns_fd_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) close(fd);
  if (!ok && home_ns_fd_ >= 0) {
    close(home_ns_fd_);
    // Back to -1 on failure, or the next EnterClient would report success without having moved.
    home_ns_fd_ = -1;
  }
  return ok;
}

// Must run on the thread that called EnterClient, since setns moves the caller alone. Without an
// earlier EnterClient it does nothing and returns true, which lets Stop call it unconditionally.
bool Network::LeaveClient() {
  if (home_ns_fd_ < 0) return true;
  bool ok = setns(home_ns_fd_, CLONE_NEWNET) == 0;
  close(home_ns_fd_);
  home_ns_fd_ = -1;
  return ok;
}

}  // namespace netfault
