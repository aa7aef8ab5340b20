// A test network of its own between the library and the reference server:
// three network namespaces (client, server and the hub between them), a
// bridge in the hub, optional delay, jitter and bandwidth limits through a
// vde2 hub and wirefilter, and loss or partitions through nftables on the
// hub's bridge, so neither end's own stack knows about the fault. Linux and
// root only; everything it makes carries the prefix kNamePrefix and the
// creating process's id, so leftovers of a killed run can be found.
#ifndef TESTS_SUPPORT_NETFAULT_NETWORK_H_
#define TESTS_SUPPORT_NETFAULT_NETWORK_H_

#include <string>
#include <vector>

namespace netfault {

constexpr char kNamePrefix[] = "velnf";
// Addresses exist only inside the namespaces this network makes.
constexpr char kServerAddress[] = "10.201.0.1";
constexpr char kClientAddress[] = "10.201.0.2";

enum class Direction { kBoth, kToServer, kToClient };

// What wirefilter does to the link; all zero is the direct link.
struct Shape {
  int delay_ms = 0;       // each way
  int jitter_ms = 0;      // each way, +- around delay_ms
  long bandwidth = 0;     // bytes per second each way; 0: unlimited
};

// Why the network cannot be built on this machine ("" when it can): not
// root, not Linux, or a missing kernel feature or program.
std::string MissingPrerequisite();

// Removes namespaces, processes inside them and folders of networks whose
// creating process is gone.
void RemoveStale();

// Runs a program to its end; false when it could not run or exited non-zero.
bool Run(const std::vector<std::string>& argv, std::string* output = nullptr);

class Network {
 public:
  Network();
  // Tears everything down, whatever state it is in.
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Builds the namespaces, the bridge and the addresses; the reason in
  // *error when it fails. `tag` tells two networks of one process apart.
  bool Start(std::string* error, const std::string& tag = "");
  void Stop();

  const std::string& client_ns() const { return client_ns_; }
  const std::string& server_ns() const { return server_ns_; }
  const std::string& hub_ns() const { return hub_ns_; }
  const std::string& dir() const { return dir_; }

  // Routes the link through wirefilter with `shape` (replacing the one
  // before: packets in flight are lost); an all-zero shape restores the
  // direct link.
  bool SetShape(const Shape& shape);
  // Drops `percent` of the IP packets going `direction` (100: a silent
  // partition; neither end is told). Replaces the previous drop rules.
  bool Drop(Direction direction, int percent);
  // Two rules at once, one per direction.
  bool DropEach(int to_server_percent, int to_client_percent);
  // Removes every drop rule.
  bool Heal();

  // The server's host starts afresh: the server namespace (and every
  // socket in it) is replaced by a new one with the same address, as a
  // reboot would leave it. Processes in it are killed first.
  bool RebootServerHost(std::string* error);

  // Moves the calling thread into the client namespace; threads it starts
  // afterwards are born there. LeaveClient moves it back.
  bool EnterClient();
  bool LeaveClient();

 private:
  bool StartServerHost(std::string* error);
  bool RunSteps(const std::vector<std::vector<std::string>>& steps, std::string* error);
  bool RunIn(const std::string& ns, std::vector<std::string> argv);
  bool StopShape();
  bool ApplyRules(const std::string& rules);

  std::string client_ns_;
  std::string server_ns_;
  std::string hub_ns_;
  std::string dir_;
  bool shaped_ = false;
  bool started_ = false;
  int home_ns_fd_ = -1;  // The calling thread's namespace during EnterClient.
};

}  // namespace netfault

#endif  // TESTS_SUPPORT_NETFAULT_NETWORK_H_
