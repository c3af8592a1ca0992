// Policers, kernel limits and forward loss on the routers of a TestNet, and
// the many destinations behind them.
#include "support/router_limits.h"

#include <cstdio>

#include "support/subprocess.h"

namespace {

const std::vector<std::string> kRouters = {"r1", "r2", "r3"};
// The kernel's ICMP limits that scripts/testnet turns off.
const std::vector<std::string> kIcmpLimitKeys = {"net.ipv4.icmp_ratelimit", "net.ipv4.icmp_msgs_per_sec",
                                                 "net.ipv4.icmp_msgs_burst", "net.ipv6.icmp.ratelimit"};

Status Run(const std::vector<std::string>& argv) {
  SubprocessOptions options;
  options.argv = argv;
  Result<SubprocessResult> run = RunSubprocess(options);
  if (!run.ok()) return run.error();
  if (!run.value().ExitedWith(0)) {
    std::string command;
    for (const std::string& arg : argv) command += (command.empty() ? "" : " ") + arg;
    return Error(command + ": " + run.value().Describe() + ": " + run.value().stderrText);
  }
  return Status::Ok();
}

Status Nft(const TestNet& net, const std::string& host, const std::string& command) {
  return Run(net.ExecArgv(host, {"nft", command}));
}

// The chain `chain` on `hook` of the table that "testnet clear" removes
// (created the way scripts/testnet creates it), with `rule` added.
Status FaultRule(const TestNet& net, const std::string& host, const std::string& chain, const std::string& rule) {
  Status status = Nft(net, host, "add table inet testnet_fault");
  if (status.ok()) {
    status = Nft(net, host,
                 "add chain inet testnet_fault " + chain + " { type filter hook " + chain +
                     " priority -10; policy accept; }");
  }
  if (status.ok()) status = Nft(net, host, "add rule inet testnet_fault " + chain + " " + rule);
  return status;
}

Status RouterSysctls(const TestNet& net, const std::vector<std::string>& settings) {
  for (const std::string& router : kRouters) {
    std::vector<std::string> argv = {"sysctl", "-qw"};
    argv.insert(argv.end(), settings.begin(), settings.end());
    Status status = Run(net.ExecArgv(router, argv));
    if (!status.ok()) return status;
  }
  return Status::Ok();
}

}  // namespace

Status PoliceRouterIcmpErrors(const TestNet& net, int perSecond) {
  const std::string limit = " limit rate over " + std::to_string(perSecond) + "/second burst 20 packets drop";
  for (const std::string& router : kRouters) {
    Status status = FaultRule(net, router, "output", "icmp type { time-exceeded, destination-unreachable }" + limit);
    if (status.ok()) {
      status = FaultRule(net, router, "output", "icmpv6 type { time-exceeded, destination-unreachable }" + limit);
    }
    if (!status.ok()) return status;
  }
  return Status::Ok();
}

Status SetLinuxDefaultIcmpLimits(const TestNet& net) {
  // A fresh namespace has this kernel's defaults, which differ between
  // kernels (IPv6's interval is 100 ms on Linux 6.18).
  std::vector<std::string> settings;
  for (const std::string& key : kIcmpLimitKeys) {
    SubprocessOptions options;
    options.argv = {"unshare", "--net", "sysctl", "-n", key};
    Result<SubprocessResult> run = RunSubprocess(options);
    if (!run.ok()) return run.error();
    if (!run.value().ExitedWith(0)) return Error("sysctl -n " + key + ": " + run.value().stderrText);
    std::string value = run.value().stdoutText;
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
    settings.push_back(key + "=" + value);
  }
  return RouterSysctls(net, settings);
}

Status LiftIcmpLimits(const TestNet& net) {
  // The values scripts/testnet builds the routers with.
  return RouterSysctls(net, {"net.ipv4.icmp_ratelimit=0", "net.ipv4.icmp_msgs_per_sec=10000000",
                             "net.ipv4.icmp_msgs_burst=10000000", "net.ipv6.icmp.ratelimit=0"});
}

Status DropShareOfForwarded(const TestNet& net, int router, int percent) {
  if (router < 1 || router > 3) return Error("no router " + std::to_string(router));
  return FaultRule(net, "r" + std::to_string(router), "forward",
                   "numgen random mod 100 < " + std::to_string(percent) + " drop");
}

Status AddManyDestinations(const TestNet& net) {
  // Each router sends them on to its eastern neighbour, whose west address
  // is the next hop; the destination takes them all as its own.
  struct NextHop {
    std::string router, via4, via6;
  };
  const std::vector<NextHop> nextHops = {
      {"r1", "198.18.2.2", "2001:db8:2::2"},
      {"r2", "198.18.3.2", "2001:db8:3::2"},
      {"r3", "198.18.4.2", "2001:db8:4::2"},
  };
  for (const NextHop& hop : nextHops) {
    const std::string ns = net.Namespace(hop.router);
    Status status = Run({"ip", "-n", ns, "route", "replace", "198.18.64.0/22", "via", hop.via4});
    if (status.ok()) status = Run({"ip", "-n", ns, "-6", "route", "replace", "2001:db8:64::/64", "via", hop.via6});
    if (!status.ok()) return status;
  }
  const std::string dst = net.Namespace("dst");
  Status status = Run({"ip", "-n", dst, "route", "replace", "local", "198.18.64.0/22", "dev", "lo"});
  if (status.ok()) status = Run({"ip", "-n", dst, "-6", "route", "replace", "local", "2001:db8:64::/64", "dev", "lo"});
  return status;
}

Status AssignIpv6Destinations(const TestNet& net, int count) {
  std::string batch;
  for (const std::string& address : ManyDestinations(6, count)) batch += "addr add " + address + "/128 dev lo nodad\n";
  // One "ip -batch" instead of an ip run of tens of milliseconds each.
  SubprocessOptions options;
  options.argv = {"sh", "-c", "printf '%s' \"$1\" | ip -n \"$2\" -6 -batch -", "sh", batch, net.Namespace("dst")};
  Result<SubprocessResult> run = RunSubprocess(options);
  if (!run.ok()) return run.error();
  if (!run.value().ExitedWith(0)) return Error("ip addr add at dst: " + run.value().stderrText);
  return Status::Ok();
}

std::vector<std::string> ManyDestinations(int ipVersion, int count) {
  std::vector<std::string> addresses;
  addresses.reserve(count);
  for (int i = 0; i < count && i < 1000; ++i) {
    char text[64];
    if (ipVersion == 6) {
      std::snprintf(text, sizeof text, "2001:db8:64::%x", i + 1);
    } else {
      // 250 to a /24, clear of the .0 and .255 that look like broadcasts.
      std::snprintf(text, sizeof text, "198.18.%d.%d", 64 + i / 250, 1 + i % 250);
    }
    addresses.push_back(text);
  }
  return addresses;
}
