// Telling the branches of "testnet multipath" apart, by a run's hops and by r1's record.
#include "support/multipath_branch.h"

#include <sstream>

namespace {

bool Agrees(const std::vector<std::string>& routers, const std::vector<std::string>& hosts,
            const std::string& destination) {
  if (hosts.size() < routers.size() + 1 || hosts.back() != destination) return false;
  for (size_t i = 0; i < hosts.size(); ++i) {
    const std::string& expected = i < routers.size() ? routers[i] : destination;
    if (hosts[i] != "???" && hosts[i] != expected) return false;
  }
  return true;
}

}  // namespace

std::string MultipathBranchOf(const TestNet& net, int ipVersion, const std::vector<std::string>& hosts,
                              const std::string& destination) {
  const std::string v = std::to_string(ipVersion);
  // The two candidate lists share hop 1 and differ in hops 2 and 3, so only an answer from one of
  // those can decide.
  const bool viaR2 = Agrees({net.Addr("HOP1_" + v), net.Addr("HOP2_" + v), net.Addr("HOP3_" + v)}, hosts, destination);
  const bool viaR2b =
      Agrees({net.Addr("HOP1_" + v), net.Addr("MP_HOP2_" + v), net.Addr("MP_HOP3_" + v)}, hosts, destination);
  if (viaR2 == viaR2b) return "";  // neither, or both for want of hop 2 and 3
  return viaR2 ? "r2" : "r2b";
}

Result<BranchesTaken> TakeBranchesTaken(const TestNet& net) {
  Result<std::string> text = net.Script({"branches"});
  if (!text.ok()) return text.error();
  BranchesTaken taken;
  std::istringstream lines(text.value());
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string destination, protocol, branch;
    // A line with fewer than three words, an empty one included, fails the whole call; words after
    // the third are ignored.
    if (!(words >> destination >> protocol >> branch)) return Error("testnet branches: bad line: " + line);
    // Repeated lines collapse in the set, so a set of two means that packets for this destination
    // and protocol took both branches.
    taken[{destination, protocol}].insert(branch);
  }
  return taken;
}
