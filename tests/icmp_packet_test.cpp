// Building echo requests, recognising their answers among crafted ICMP and
// ICMPv6 messages, and the kernel filter program judging the same messages
// (run here by a small classic BPF interpreter).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "packet/icmp_filter.h"
#include "packet/icmp_packet.h"
#include "packet/ip_address.h"
#include "shared_engine/answer_demux.h"
#include "support/bpf_interpreter.h"
#include "support/packet_bytes.h"

namespace {

Bytes Echo(uint8_t type, uint16_t id, uint16_t seq, const Bytes& data) {
  return Concat({{type, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
                  static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)},
                 data});
}

IpAddress Ip(const char* text) { return *ParseIpAddress(text); }

// The probe's destination, a router on the way, and a host elsewhere.
const IpAddress kDst4 = Ip("198.51.100.7"), kRouter4 = Ip("192.0.2.1"), kElsewhere4 = Ip("203.0.113.9");
const IpAddress kDst6 = Ip("2001:db8::7"), kRouter6 = Ip("2001:db8:1::1"), kElsewhere6 = Ip("2001:db8:ffff::9");

// An IPv4 header of `ihl` words carrying ICMP to `to`; the rest of the
// fields do not matter to the match.
Bytes Ipv4Header(uint8_t ihl = 5, const IpAddress& to = kDst4) {
  Bytes header(static_cast<size_t>(ihl) * 4, 0);
  header[0] = static_cast<uint8_t>(0x40 | ihl);
  header[8] = 1;  // TTL as it arrives at the router
  header[9] = 1;  // ICMP
  // A header too short to hold the destination (a malformed quote) has none.
  if (header.size() >= 20) {
    const auto* address = reinterpret_cast<const uint8_t*>(&to.v4);
    std::copy(address, address + 4, header.begin() + 16);
  }
  return header;
}

Bytes Ipv6Header(const IpAddress& to = kDst6) {
  Bytes header(40, 0);
  header[0] = 0x60;
  header[6] = 58;  // ICMPv6
  header[7] = 1;
  const auto* address = reinterpret_cast<const uint8_t*>(&to.v6);
  std::copy(address, address + 16, header.begin() + 24);
  return header;
}

// An error message (type, code, the 4 fixed bytes with the RFC 4884
// length in its place) quoting `quoted`, then `extension`.
Bytes ErrorMessage(IcmpVersion version, uint8_t type, const Bytes& quoted, uint8_t length_words = 0,
                   const Bytes& extension = {}) {
  Bytes fixed = {0, 0, 0, 0};
  fixed[version == IcmpVersion::kV4 ? 1 : 0] = length_words;
  return Concat({{type, 0, 0, 0}, fixed, quoted, extension});
}

// An RFC 4884 extension structure with one object and a valid checksum.
Bytes Extension() {
  Bytes extension = {0x20, 0, 0, 0, 0, 8, 2, 1, 0, 0, 0, 5};
  PutChecksum(extension, 2);
  return extension;
}

constexpr uint16_t kId = 4464;  // what identifier 70000 becomes on the wire
constexpr uint16_t kOtherId = 4465;

// A sequence somewhere in the middle, as a run's random start gives, and
// the one of the run's probe before it.
constexpr uint16_t kSeq = 0x9c41;
constexpr uint16_t kPreviousSeq = 0x9c40;

// The checksum of every request of the probes' flow.
constexpr uint16_t kFlowChecksum = 0x5a3c;

// The payload of the request of `seq` with identifier `id` on the flow.
Bytes Payload(IcmpVersion version, uint16_t seq, uint16_t id = kId) {
  const ProbePayload payload = MakeProbePayload(version, id, seq, kFlowChecksum);
  return Bytes(payload.begin(), payload.end());
}
Bytes Payload4(uint16_t seq) { return Payload(IcmpVersion::kV4, seq); }
Bytes Payload6(uint16_t seq) { return Payload(IcmpVersion::kV6, seq); }

ProbeMark Mark(IcmpVersion version, uint16_t id = kId, uint16_t seq = 0) {
  return ProbeMark{id, seq, MakeProbePayload(version, id, seq, kFlowChecksum),
                   version == IcmpVersion::kV4 ? kDst4 : kDst6};
}

Bytes OurRequest4() { return Concat({Ipv4Header(), Echo(8, kId, 0, Payload4(0))}); }
Bytes OurRequest6() { return Concat({Ipv6Header(), Echo(128, kId, 0, Payload6(0))}); }
Bytes Padded(Bytes bytes, size_t size) {
  bytes.resize(size, 0);
  return bytes;
}

// ---- the table ----

enum class Filter { kPass, kDrop, kEither };
enum class From { kDefault, kDestination, kRouter, kElsewhere };

struct IcmpCase {
  std::string name;
  IcmpVersion version;
  Bytes message;  // starting at the ICMP type byte
  bool answers;
  Filter filter;
  std::optional<ProbeMark> mark = {};  // default: Mark(version)
  Bytes ip_header = {};                // IPv4 only; default: 20 bytes
  // Who sent it; by default a router sends time-exceeded messages and the
  // destination everything else.
  From from = From::kDefault;
};

void PrintTo(const IcmpCase& c, std::ostream* os) { *os << c.name; }

ProbeMark MarkOf(const IcmpCase& c) { return c.mark ? *c.mark : Mark(c.version); }

// The icmp probe that carries `mark` (made by Mark), as a demultiplexer
// files it.
CoreProbe CoreProbeOf(IcmpVersion version, const ProbeMark& mark) {
  ProbeFlow flow;
  flow.version = version;
  flow.destination = mark.destination;
  flow.identifier = mark.identifier;
  flow.checksum = kFlowChecksum;
  return CoreProbe{flow, mark.sequence};
}

// The run a demultiplexer hands a message to, if any.
std::optional<uint16_t> HandedTo(const AnswerDemux& demux, IcmpVersion version, uint64_t socket,
                                 const IpAddress& sender, std::span<const uint8_t> message) {
  std::optional<AnswerDemux::Answer> answer = demux.Match(version, socket, ReceivedOn::kIcmp, sender, message);
  if (!answer) return std::nullopt;
  return answer->run;
}

IpAddress SenderOf(const IcmpCase& c) {
  const bool v4 = c.version == IcmpVersion::kV4;
  From from = c.from;
  if (from == From::kDefault) {
    const uint8_t time_exceeded = v4 ? icmp_type::kTimeExceeded4 : icmp_type::kTimeExceeded6;
    from = !c.message.empty() && c.message[0] == time_exceeded ? From::kRouter : From::kDestination;
  }
  switch (from) {
    case From::kRouter:
      return v4 ? kRouter4 : kRouter6;
    case From::kElsewhere:
      return v4 ? kElsewhere4 : kElsewhere6;
    default:
      return v4 ? kDst4 : kDst6;
  }
}

// A time exceeded whose quote is cut by RFC 4884 to 24 bytes (IP header and
// the first 4 bytes of the echo). Read on past the cut, the extension header
// would pass for the echo's identifier (0x2000) and sequence (its checksum),
// so only the cut keeps it from matching. With `valid_extension` false the
// checksum is wrong and the bytes count as part of the quote.
IcmpCase CutQuoteCase(bool valid_extension) {
  Bytes extension = Extension();
  if (!valid_extension) extension[3] ^= 0x5a;
  const uint16_t extension_checksum = static_cast<uint16_t>(extension[2] << 8 | extension[3]);
  Bytes quoted = Concat({Ipv4Header(), {8, 0, 0x12, 0x34}});
  return IcmpCase{valid_extension ? "v4 time exceeded, RFC 4884 cut leaves a short quote"
                              : "v4 time exceeded, invalid extension checksum: no cut",
              IcmpVersion::kV4,
              ErrorMessage(IcmpVersion::kV4, 11, quoted, 6, extension),
              !valid_extension,
              Filter::kEither,
              Mark(IcmpVersion::kV4, 0x2000, extension_checksum)};
}

std::vector<IcmpCase> Cases() {
  const IcmpVersion v4 = IcmpVersion::kV4, v6 = IcmpVersion::kV6;
  return {
      {"v4 echo reply", v4, Echo(0, kId, 0, Payload4(0)), true, Filter::kPass},
      {"v4 echo reply, foreign identifier", v4, Echo(0, kOtherId, 0, Payload4(0)), false, Filter::kDrop},
      {"v4 echo reply, payload of another sequence", v4, Echo(0, kId, 0, Payload4(1)), false, Filter::kPass},
      {"v4 echo reply, payload one byte longer", v4, Echo(0, kId, 0, Concat({Payload4(0), {0}})), false, Filter::kPass},
      {"v4 echo reply, payload one byte shorter", v4, Echo(0, kId, 0, {0, 0, 0, 0}), false, Filter::kPass},
      {"v4 echo reply, sequence field ignored", v4, Echo(0, kId, 7, Payload4(0)), true, Filter::kPass},
      {"v4 echo reply, body too short", v4, {0, 0, 0, 0, 0x11, 0x70, 0}, false, Filter::kEither},
      {"v4 echo request of ours", v4, Echo(8, kId, 0, Payload4(0)), false, Filter::kDrop},
      {"v4 truncated to 3 bytes", v4, {0, 0, 0}, false, Filter::kDrop},
      {"v4 time exceeded quoting our request", v4, ErrorMessage(v4, 11, OurRequest4()), true, Filter::kPass},
      {"v4 time exceeded quoting header + 8 bytes", v4, ErrorMessage(v4, 11, Padded(OurRequest4(), 28)), true,
       Filter::kPass},
      {"v4 time exceeded quoting an echo reply", v4, ErrorMessage(v4, 11, Concat({Ipv4Header(), Echo(0, kId, 0, {})})),
       true, Filter::kPass},
      {"v4 time exceeded, foreign identifier", v4,
       ErrorMessage(v4, 11, Concat({Ipv4Header(), Echo(8, kOtherId, 0, Payload4(0))})), false, Filter::kDrop},
      {"v4 time exceeded, other sequence", v4,
       ErrorMessage(v4, 11, Concat({Ipv4Header(), Echo(8, kId, 1, Payload4(1))})), false, Filter::kPass},
      {"v4 time exceeded, quote of 19 bytes", v4, ErrorMessage(v4, 11, Padded(OurRequest4(), 19)), false,
       Filter::kDrop},
      {"v4 time exceeded, quote of 24 bytes", v4, ErrorMessage(v4, 11, Padded(OurRequest4(), 24)), false,
       Filter::kDrop},
      {"v4 time exceeded, no body", v4, {11, 0, 0, 0}, false, Filter::kDrop},
      {"v4 time exceeded quoting UDP", v4,
       ErrorMessage(v4, 11, Concat({Ipv4Header(), {0x82, 0x9a, 0x82, 0x9b, 0, 13, 0, 0}})), false, Filter::kDrop},
      {"v4 time exceeded, RFC 4884 extension after a 128-byte quote", v4,
       ErrorMessage(v4, 11, Padded(OurRequest4(), 128), 32, Extension()), true, Filter::kPass},
      {"v4 time exceeded, length field without extension", v4, ErrorMessage(v4, 11, OurRequest4(), 32), true,
       Filter::kPass},
      CutQuoteCase(true),
      CutQuoteCase(false),
      {"v4 destination unreachable quoting our request", v4, ErrorMessage(v4, 3, OurRequest4()), false, Filter::kDrop},
      {"v4 echo reply under an IP header with options", v4, Echo(0, kId, 0, Payload4(0)), true, Filter::kPass, {},
       Ipv4Header(6)},
      {"v4 IP header length below 20 bytes", v4, Echo(0, kId, 0, Payload4(0)), false, Filter::kEither, {},
       Ipv4Header(4)},
      {"v4 IP header longer than the datagram", v4, {}, false, Filter::kEither, {}, Padded(Ipv4Header(6), 20)},

      // Each probe of a run carries its own sequence: the late answer of the
      // run's previous probe, and a reply forged with the fixed payload of
      // sequence 0, answer nothing; an echo reply counts only from the
      // destination, a time exceeded only when it quotes a datagram sent there.
      {"v4 echo reply carrying this probe's sequence", v4, Echo(0, kId, kSeq, Payload4(kSeq)), true, Filter::kPass,
       Mark(v4, kId, kSeq)},
      {"v4 echo reply, late answer of the previous probe", v4, Echo(0, kId, kPreviousSeq, Payload4(kPreviousSeq)),
       false, Filter::kPass, Mark(v4, kId, kSeq)},
      {"v4 echo reply, forged with the payload of sequence 0", v4, Echo(0, kId, 0, Payload4(0)), false, Filter::kPass,
       Mark(v4, kId, kSeq)},
      {"v4 echo reply, from a router", v4, Echo(0, kId, 0, Payload4(0)), false, Filter::kPass, {}, {}, From::kRouter},
      {"v4 echo reply, from another host", v4, Echo(0, kId, 0, Payload4(0)), false, Filter::kPass, {}, {},
       From::kElsewhere},
      {"v4 time exceeded quoting this probe's sequence", v4,
       ErrorMessage(v4, 11, Concat({Ipv4Header(), Echo(8, kId, kSeq, Payload4(kSeq))})), true, Filter::kPass,
       Mark(v4, kId, kSeq)},
      {"v4 time exceeded, late answer of the previous probe", v4,
       ErrorMessage(v4, 11, Concat({Ipv4Header(), Echo(8, kId, kPreviousSeq, Payload4(kPreviousSeq))})), false,
       Filter::kPass, Mark(v4, kId, kSeq)},
      {"v4 time exceeded, quoted datagram sent elsewhere", v4,
       ErrorMessage(v4, 11, Concat({Ipv4Header(5, kElsewhere4), Echo(8, kId, 0, Payload4(0))})), false, Filter::kPass},
      {"v4 time exceeded, quoted datagram sent to the router", v4,
       ErrorMessage(v4, 11, Concat({Ipv4Header(5, kRouter4), Echo(8, kId, 0, Payload4(0))})), false, Filter::kPass},
      {"v4 time exceeded, sent from the destination's address", v4, ErrorMessage(v4, 11, OurRequest4()), true,
       Filter::kPass, {}, {}, From::kDestination},

      {"v6 echo reply", v6, Echo(129, kId, 0, Payload6(0)), true, Filter::kPass},
      {"v6 echo reply, foreign identifier", v6, Echo(129, kOtherId, 0, Payload6(0)), false, Filter::kDrop},
      {"v6 echo reply, other payload", v6, Echo(129, kId, 0, {0, 0, 0, 0, 0x79}), false, Filter::kPass},
      {"v6 echo request of ours", v6, Echo(128, kId, 0, Payload6(0)), false, Filter::kDrop},
      {"v6 IPv4 echo reply type", v6, Echo(0, kId, 0, Payload6(0)), false, Filter::kDrop},
      {"v6 truncated to 2 bytes", v6, {129, 0}, false, Filter::kDrop},
      {"v6 time exceeded quoting our request", v6, ErrorMessage(v6, 3, OurRequest6()), true, Filter::kPass},
      {"v6 time exceeded quoting an echo reply", v6, ErrorMessage(v6, 3, Concat({Ipv6Header(), Echo(129, kId, 0, {})})),
       true, Filter::kPass},
      {"v6 time exceeded, foreign identifier", v6,
       ErrorMessage(v6, 3, Concat({Ipv6Header(), Echo(128, kOtherId, 0, Payload6(0))})), false, Filter::kDrop},
      {"v6 time exceeded, other sequence", v6,
       ErrorMessage(v6, 3, Concat({Ipv6Header(), Echo(128, kId, 9, Payload6(9))})), false, Filter::kPass},
      {"v6 time exceeded, quote of 39 bytes", v6, ErrorMessage(v6, 3, Padded(OurRequest6(), 39)), false, Filter::kDrop},
      {"v6 time exceeded, quoted IPv4 echo type", v6,
       ErrorMessage(v6, 3, Concat({Ipv6Header(), Echo(8, kId, 0, Payload6(0))})), false, Filter::kPass},
      {"v6 time exceeded, RFC 4884 extension after a 128-byte quote", v6,
       ErrorMessage(v6, 3, Padded(OurRequest6(), 128), 16, Extension()), true, Filter::kPass},
      {"v6 time exceeded, RFC 4884 cut inside the quoted IPv6 header", v6,
       ErrorMessage(v6, 3, Padded(OurRequest6(), 32), 4, Extension()), false, Filter::kEither},
      {"v6 destination unreachable quoting our request", v6, ErrorMessage(v6, 1, OurRequest6()), false, Filter::kDrop},
      {"v6 packet too big quoting our request", v6, ErrorMessage(v6, 2, OurRequest6()), false, Filter::kDrop},

      {"v6 echo reply carrying this probe's sequence", v6, Echo(129, kId, kSeq, Payload6(kSeq)), true, Filter::kPass,
       Mark(v6, kId, kSeq)},
      {"v6 echo reply, late answer of the previous probe", v6, Echo(129, kId, kPreviousSeq, Payload6(kPreviousSeq)),
       false, Filter::kPass, Mark(v6, kId, kSeq)},
      {"v6 echo reply, forged with the payload of sequence 0", v6, Echo(129, kId, 0, Payload6(0)), false, Filter::kPass,
       Mark(v6, kId, kSeq)},
      {"v6 echo reply, from a router", v6, Echo(129, kId, 0, Payload6(0)), false, Filter::kPass, {}, {}, From::kRouter},
      {"v6 echo reply, from another host", v6, Echo(129, kId, 0, Payload6(0)), false, Filter::kPass, {}, {},
       From::kElsewhere},
      {"v6 time exceeded quoting this probe's sequence", v6,
       ErrorMessage(v6, 3, Concat({Ipv6Header(), Echo(128, kId, kSeq, Payload6(kSeq))})), true, Filter::kPass,
       Mark(v6, kId, kSeq)},
      {"v6 time exceeded, late answer of the previous probe", v6,
       ErrorMessage(v6, 3, Concat({Ipv6Header(), Echo(128, kId, kPreviousSeq, Payload6(kPreviousSeq))})), false,
       Filter::kPass, Mark(v6, kId, kSeq)},
      {"v6 time exceeded, quoted datagram sent elsewhere", v6,
       ErrorMessage(v6, 3, Concat({Ipv6Header(kElsewhere6), Echo(128, kId, 0, Payload6(0))})), false, Filter::kPass},
      {"v6 time exceeded, sent from the destination's address", v6, ErrorMessage(v6, 3, OurRequest6()), true,
       Filter::kPass, {}, {}, From::kDestination},
  };
}

class AnswerTable : public testing::TestWithParam<IcmpCase> {};

TEST_P(AnswerTable, MatchAndKernelFilterAgree) {
  const IcmpCase& c = GetParam();
  const ProbeMark mark = MarkOf(c);
  const IpAddress sender = SenderOf(c);
  Bytes packet = c.message;  // what the socket delivers
  bool answers;
  if (c.version == IcmpVersion::kV4) {
    packet = Concat({c.ip_header.empty() ? Ipv4Header() : c.ip_header, c.message});
    std::optional<std::span<const uint8_t>> icmp = StripIpv4Header(packet);
    answers = icmp && AnswersProbe(c.version, *icmp, sender, mark);
  } else {
    answers = AnswersProbe(c.version, c.message, sender, mark);
  }
  EXPECT_EQ(answers, c.answers);

  // A shared socket's demultiplexer hands the message to the probe exactly
  // when a socket of the probe's own would have taken it.
  AnswerDemux demux;
  constexpr uint64_t kSocket = 7;
  demux.Wait(mark.identifier, kSocket, CoreProbeOf(c.version, mark));
  std::span<const uint8_t> icmp = c.message;
  if (c.version == IcmpVersion::kV4) {
    std::optional<std::span<const uint8_t>> stripped = StripIpv4Header(packet);
    icmp = stripped ? *stripped : std::span<const uint8_t>();
  }
  EXPECT_EQ(HandedTo(demux, c.version, kSocket, sender, icmp),
            answers ? std::optional<uint16_t>(mark.identifier) : std::nullopt);

  bool passes = RunFilter(ProbeAnswerFilter(c.version, mark.identifier), packet) != 0;
  // The filter may be coarser than the match, never finer.
  if (answers) {
    EXPECT_TRUE(passes);
  }
  if (c.filter != Filter::kEither) {
    EXPECT_EQ(passes, c.filter == Filter::kPass);
  }
}

INSTANTIATE_TEST_SUITE_P(Messages, AnswerTable, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<IcmpCase>& info) {
                           std::string name;
                           for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// ---- the shared socket's demultiplexer ----

struct DemuxCase {
  std::string name;
  // What waits: identifier and socket of each waiting probe, in order; an
  // identifier given twice is a run that ended and a new one on it.
  std::vector<std::pair<ProbeMark, uint64_t>> waiting;
  std::vector<uint16_t> stopped;  // probes that no longer wait
  Bytes message;                  // an ICMPv6 message
  uint64_t read_on;               // the socket it was read on
  std::optional<uint16_t> handed_to;
  IpAddress sender = kDst6;
};

void PrintTo(const DemuxCase& c, std::ostream* os) { *os << c.name; }

Bytes TimeExceeded6(uint16_t id, uint16_t seq) {
  return ErrorMessage(IcmpVersion::kV6, 3, Concat({Ipv6Header(), Echo(128, id, seq, Payload6(seq))}));
}

ProbeMark Mark6(uint16_t id, uint16_t seq = 0) { return Mark(IcmpVersion::kV6, id, seq); }

std::vector<DemuxCase> DemuxCases() {
  return {
      {"its own answer", {{Mark6(kId), 1}}, {}, Echo(129, kId, 0, Payload6(0)), 1, kId},
      {"the answer of another waiting probe", {{Mark6(kId), 1}, {Mark6(kOtherId), 1}}, {},
       Echo(129, kOtherId, 0, Payload(IcmpVersion::kV6, 0, kOtherId)), 1, kOtherId},
      {"a time exceeded goes by the identifier it quotes", {{Mark6(kId), 1}, {Mark6(kOtherId), 1}}, {},
       TimeExceeded6(kOtherId, 0), 1, kOtherId},
      {"no probe waits with its identifier", {{Mark6(kId), 1}}, {}, Echo(129, kOtherId, 0, Payload6(0)), 1,
       std::nullopt},
      {"the probe stopped waiting (answered or expired)", {{Mark6(kId), 1}}, {kId}, Echo(129, kId, 0, Payload6(0)), 1,
       std::nullopt},
      {"read on another socket than its probe went out on", {{Mark6(kId), 1}}, {}, Echo(129, kId, 0, Payload6(0)), 2,
       std::nullopt},
      {"an identifier used again: the old run's socket no longer counts", {{Mark6(kId), 1}, {Mark6(kId), 2}}, {},
       Echo(129, kId, 0, Payload6(0)), 1, std::nullopt},
      {"an identifier used again: the new run takes its answers", {{Mark6(kId), 1}, {Mark6(kId), 2}}, {},
       Echo(129, kId, 0, Payload6(0)), 2, kId},
      // Every probe of a run carries a sequence of its own: the late answer
      // of its previous probe is not taken by the next.
      {"a late answer of the same run", {{Mark6(kId, kSeq), 1}}, {}, TimeExceeded6(kId, kPreviousSeq), 1,
       std::nullopt},
      {"an echo reply from another host than the destination", {{Mark6(kId), 1}}, {}, Echo(129, kId, 0, Payload6(0)),
       1, std::nullopt, kElsewhere6},
      {"a time exceeded from a router", {{Mark6(kId, kSeq), 1}}, {}, TimeExceeded6(kId, kSeq), 1, kId, kRouter6},
      {"waiting, but not its answer (other sequence)", {{Mark6(kId), 1}}, {}, TimeExceeded6(kId, 5), 1,
       std::nullopt},
      {"not an answer at all", {{Mark6(kId), 1}}, {}, Echo(128, kId, 0, Payload6(0)), 1, std::nullopt},
  };
}

class DemuxTable : public testing::TestWithParam<DemuxCase> {};

TEST_P(DemuxTable, HandsEachMessageToTheProbeItAnswers) {
  const DemuxCase& c = GetParam();
  AnswerDemux demux;
  for (const auto& [mark, socket] : c.waiting) {
    demux.Wait(mark.identifier, socket, CoreProbeOf(IcmpVersion::kV6, mark));
  }
  for (uint16_t identifier : c.stopped) demux.Stop(identifier);
  EXPECT_EQ(HandedTo(demux, IcmpVersion::kV6, c.read_on, c.sender, c.message), c.handed_to);
}

INSTANTIATE_TEST_SUITE_P(Situations, DemuxTable, testing::ValuesIn(DemuxCases()),
                         [](const testing::TestParamInfo<DemuxCase>& info) {
                           std::string name;
                           for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// A tcp probe of the flow from `source_port` to `destination_port`.
CoreProbe TcpProbe(uint16_t source_port, uint16_t destination_port) {
  ProbeFlow flow;
  flow.protocol = ProbeProtocol::kTcp;
  flow.version = IcmpVersion::kV6;
  flow.source = Ip("2001:db8::10");
  flow.destination = kDst6;
  flow.source_port = source_port;
  flow.destination_port = destination_port;
  return CoreProbe{flow, 0};
}

// Flows come and go with the targets (a list that the target API changes
// cycle after cycle): the table holds the keys that probes wait under now,
// not every key it has seen, and a key used again works as a new one.
TEST(AnswerDemux, KeepsOnlyTheKeysProbesWaitUnder) {
  AnswerDemux demux;
  constexpr int kRuns = 100;
  constexpr int kFlowsPerRun = 1000;  // 100000 flows in all
  for (int flow = 0; flow < kFlowsPerRun; ++flow) {
    // Each run's next probe, of a flow of its own; its previous probe stops
    // waiting.
    for (int run = 0; run < kRuns; ++run) {
      demux.Wait(static_cast<uint16_t>(run), 1,
                 TcpProbe(static_cast<uint16_t>(20000 + run), static_cast<uint16_t>(1000 + flow)));
    }
    ASSERT_EQ(demux.keys(), static_cast<size_t>(kRuns)) << "after flow " << flow;
  }
  for (int run = 0; run < kRuns; ++run) demux.Stop(static_cast<uint16_t>(run));
  EXPECT_EQ(demux.keys(), 0u);

  demux.Wait(kId, 1, CoreProbeOf(IcmpVersion::kV6, Mark6(kId)));
  EXPECT_EQ(demux.keys(), 1u);
  EXPECT_EQ(HandedTo(demux, IcmpVersion::kV6, 1, kDst6, Echo(129, kId, 0, Payload6(0))), kId);
  demux.Stop(kId);
  EXPECT_EQ(HandedTo(demux, IcmpVersion::kV6, 1, kDst6, Echo(129, kId, 0, Payload6(0))), std::nullopt);

  // Two runs of one tcp flow share its key: it stays while either waits.
  demux.Wait(1, 1, TcpProbe(61000, 443));
  demux.Wait(2, 1, TcpProbe(61000, 443));
  EXPECT_EQ(demux.keys(), 1u);
  demux.Stop(1);
  EXPECT_EQ(demux.keys(), 1u);
  EXPECT_TRUE(demux.IsWaiting(2));
  demux.Stop(2);
  EXPECT_EQ(demux.keys(), 0u);
}

TEST(AnswerIdentifier, IsTheEchoReplysOrTheQuotedEchosOrNone) {
  EXPECT_EQ(AnswerIdentifier(IcmpVersion::kV4, Echo(0, kId, 3, Payload4(3))), kId);
  EXPECT_EQ(AnswerIdentifier(IcmpVersion::kV6, TimeExceeded6(kOtherId, 1)), kOtherId);
  EXPECT_EQ(AnswerIdentifier(IcmpVersion::kV4, ErrorMessage(IcmpVersion::kV4, 3, OurRequest4())), std::nullopt);
  EXPECT_EQ(AnswerIdentifier(IcmpVersion::kV6, Bytes{129, 0, 0}), std::nullopt);
}

// The encoder takes any payload; a probe's comes from MakeProbePayload.
TEST(EchoRequest, Ipv4CarriesLow16BitsOfTheIdentifierAndItsChecksum) {
  const Bytes payload = {0, 0, 0, 0, 'x'};
  Bytes request = EncodeEchoRequest(IcmpVersion::kV4, static_cast<uint16_t>(70000 & 0xffff), 0, payload);
  ASSERT_EQ(request.size(), 13u);
  EXPECT_EQ(request[0], 8);
  EXPECT_EQ(request[1], 0);
  EXPECT_EQ(Bytes(request.begin() + 4, request.end()), (Bytes{0x11, 0x70, 0, 0, 0, 0, 0, 0, 'x'}));
  EXPECT_EQ(InternetChecksum(request), 0) << "a message holding its checksum sums to 0";
  EXPECT_EQ(request[2] << 8 | request[3], 0x6e8f);
}

TEST(EchoRequest, Ipv6LeavesTheChecksumToTheKernel) {
  Bytes request = EncodeEchoRequest(IcmpVersion::kV6, 0xbeef, 0x0102, Bytes{0x02, 0x01, 0, 0, 'x'});
  EXPECT_EQ(request, (Bytes{128, 0, 0, 0, 0xbe, 0xef, 0x01, 0x02, 0x02, 0x01, 0, 0, 'x'}));
}

TEST(InternetChecksum, MatchesRfc1071Example) {
  // RFC 1071 section 3: the words 0001 f203 f4f5 f6f7 sum to ddf2.
  EXPECT_EQ(InternetChecksum(Bytes{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}), static_cast<uint16_t>(~0xddf2));
  // An odd length is padded with a zero byte.
  EXPECT_EQ(InternetChecksum(Bytes{0x01}), InternetChecksum(Bytes{0x01, 0x00}));
  EXPECT_EQ(InternetChecksum(Bytes{}), 0xffff);
}

// ---- one checksum for every request of a flow ----

// The checksum the kernel puts in an ICMPv6 message sent from `from` to
// `to`: over the pseudo-header (RFC 8200 section 8.1) and the message.
uint16_t Icmpv6Checksum(const IpAddress& from, const IpAddress& to, const Bytes& message) {
  const auto* source = reinterpret_cast<const uint8_t*>(&from.v6);
  const auto* destination = reinterpret_cast<const uint8_t*>(&to.v6);
  const auto length = static_cast<uint32_t>(message.size());
  Bytes pseudo(source, source + 16);
  pseudo.insert(pseudo.end(), destination, destination + 16);
  pseudo.insert(pseudo.end(), {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                               static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0, 0, 0, 58});
  return InternetChecksum(Concat({pseudo, message}));
}

Bytes RequestOf(IcmpVersion version, uint16_t id, uint16_t seq, uint16_t flow_checksum) {
  return EncodeEchoRequest(version, id, seq, MakeProbePayload(version, id, seq, flow_checksum));
}

struct EchoOnAFlow {
  uint16_t identifier;
  uint16_t sequence;
};

// Consecutive sequences from a run's random start (these gave the
// checksums ef4c ee4b ed4a ec49 eb48 when the payload was fixed), their
// wrap, the extremes, and identifiers of other runs.
const EchoOnAFlow kEchoesOfAFlow[] = {{0x1234, 32766},  {0x1234, 32767},  {0x1234, 32768},  {0x1234, 32769},
                                      {0x1234, 32770},  {0x1234, 0xffff}, {0x1234, 0},      {0, 0},
                                      {0xffff, 0xffff}, {4464, kSeq},     {0x8000, 0x7fff}, {0x0001, 0xfffe}};
const uint16_t kFlowChecksums[] = {1, 0x00ff, kFlowChecksum, 0x8000, 0xef4c, 0xfffe};

TEST(FlowChecksum, Ipv4RequestsOfAFlowAllCarryItsChecksum) {
  for (uint16_t flow_checksum : kFlowChecksums) {
    for (const EchoOnAFlow& echo : kEchoesOfAFlow) {
      SCOPED_TRACE(testing::Message() << "flow checksum " << flow_checksum << ", identifier " << echo.identifier
                                      << ", sequence " << echo.sequence);
      const Bytes request = RequestOf(IcmpVersion::kV4, echo.identifier, echo.sequence, flow_checksum);
      EXPECT_EQ(request[2] << 8 | request[3], flow_checksum);
      EXPECT_EQ(InternetChecksum(request), 0) << "a message holding its checksum sums to 0";
    }
  }
}

// The kernel fills the ICMPv6 checksum in over a pseudo-header that is the
// same for every probe from one source to one destination: a fixed sum of
// the message makes a fixed checksum, one of the flow's own.
TEST(FlowChecksum, Ipv6RequestsOfAFlowAllSumToOneValue) {
  const IpAddress source = Ip("2001:db8:9::5"), other_destination = Ip("2001:db8:64::1");
  std::map<uint16_t, uint16_t> by_flow_checksum;  // kernel checksum to kDst6 per flow checksum
  for (uint16_t flow_checksum : kFlowChecksums) {
    for (const EchoOnAFlow& echo : kEchoesOfAFlow) {
      SCOPED_TRACE(testing::Message() << "flow checksum " << flow_checksum << ", identifier " << echo.identifier
                                      << ", sequence " << echo.sequence);
      const Bytes request = RequestOf(IcmpVersion::kV6, echo.identifier, echo.sequence, flow_checksum);
      ASSERT_EQ(request[2] << 8 | request[3], 0) << "the kernel's to fill in";
      EXPECT_EQ(InternetChecksum(request), flow_checksum) << "the message's own sum is ~flow_checksum";
      const uint16_t on_wire = Icmpv6Checksum(source, kDst6, request);
      auto [first, inserted] = by_flow_checksum.emplace(flow_checksum, on_wire);
      EXPECT_EQ(on_wire, first->second);
      EXPECT_EQ(Icmpv6Checksum(source, other_destination, request),
                Icmpv6Checksum(source, other_destination, RequestOf(IcmpVersion::kV6, 0x1234, 32766, flow_checksum)));
    }
  }
  // Flows of other checksums to the same destination stay apart on the wire.
  std::set<uint16_t> distinct;
  for (const auto& [flow_checksum, on_wire] : by_flow_checksum) distinct.insert(on_wire);
  EXPECT_EQ(distinct.size(), by_flow_checksum.size());
}

TEST(FlowChecksum, HoldsForEverySequenceOfARun) {
  for (IcmpVersion version : {IcmpVersion::kV4, IcmpVersion::kV6}) {
    for (uint32_t sequence = 0; sequence <= 0xffff; ++sequence) {
      const Bytes request = RequestOf(version, 0x4d2e, static_cast<uint16_t>(sequence), kFlowChecksum);
      // IPv4: the checksum field; IPv6: the message's own sum, complemented.
      const uint16_t kept =
          version == IcmpVersion::kV4 ? static_cast<uint16_t>(request[2] << 8 | request[3]) : InternetChecksum(request);
      ASSERT_EQ(kept, kFlowChecksum) << sequence;
    }
  }
}

// 0 and 0xffff are both zero in ones'-complement: neither can be told from
// the other on the wire, and both come out as 0.
TEST(FlowChecksum, ZeroAndAllOnesBothComeOutAsZero) {
  for (uint16_t flow_checksum : {uint16_t{0}, uint16_t{0xffff}}) {
    for (const EchoOnAFlow& echo : kEchoesOfAFlow) {
      const Bytes request = RequestOf(IcmpVersion::kV4, echo.identifier, echo.sequence, flow_checksum);
      EXPECT_EQ(request[2] << 8 | request[3], 0) << flow_checksum << " " << echo.sequence;
      EXPECT_EQ(InternetChecksum(request), 0);
    }
  }
}

// The payload still carries the sequence, so an echo reply tells the probe
// it answers; only the compensation word follows the rest.
TEST(FlowChecksum, PayloadStillCarriesTheSequenceThenX) {
  std::set<Bytes> payloads;
  for (const EchoOnAFlow& echo : kEchoesOfAFlow) {
    const Bytes payload = Payload(IcmpVersion::kV4, echo.sequence, echo.identifier);
    ASSERT_EQ(payload.size(), kProbePayloadSize);
    EXPECT_EQ(payload[0], echo.sequence & 0xff);
    EXPECT_EQ(payload[1], echo.sequence >> 8);
    EXPECT_EQ(payload[4], 'x');
    payloads.insert(payload);
  }
  EXPECT_EQ(payloads.size(), std::size(kEchoesOfAFlow));
  EXPECT_NE(Payload(IcmpVersion::kV4, kSeq), Payload(IcmpVersion::kV4, kPreviousSeq));
  EXPECT_NE(Payload(IcmpVersion::kV4, kSeq), Payload(IcmpVersion::kV6, kSeq)) << "the type is summed too";
}

// Two probes of a flow share their first 32 bits on the wire; their answers
// are told apart as strongly as ever.
TEST(FlowChecksum, AnswerMatchesOnlyItsOwnProbe) {
  for (IcmpVersion version : {IcmpVersion::kV4, IcmpVersion::kV6}) {
    const bool v4 = version == IcmpVersion::kV4;
    SCOPED_TRACE(v4 ? "v4" : "v6");
    const IpAddress dst = v4 ? kDst4 : kDst6, router = v4 ? kRouter4 : kRouter6;
    const uint8_t reply_type = v4 ? icmp_type::kEchoReply4 : icmp_type::kEchoReply6;
    const uint8_t time_exceeded = v4 ? icmp_type::kTimeExceeded4 : icmp_type::kTimeExceeded6;
    const auto reply_to = [&](Bytes request) {
      request[0] = reply_type;
      return request;
    };
    const auto quoting = [&](const Bytes& request) {
      return ErrorMessage(version, time_exceeded, Concat({v4 ? Ipv4Header() : Ipv6Header(), request}));
    };
    const Bytes ours = RequestOf(version, kId, kSeq, kFlowChecksum);
    const Bytes next = RequestOf(version, kId, kSeq + 1, kFlowChecksum);
    const Bytes other_run = RequestOf(version, kOtherId, kSeq, kFlowChecksum);
    const Bytes other_flow = RequestOf(version, kId, kSeq, kFlowChecksum + 1);
    if (v4) {
      ASSERT_EQ(Bytes(ours.begin(), ours.begin() + 4), Bytes(next.begin(), next.begin() + 4));
    }
    const ProbeMark mark = Mark(version, kId, kSeq);
    const struct {
      const char* name;
      Bytes message;
      IpAddress sender;
      bool answers;
    } rows[] = {
        {"echo reply", reply_to(ours), dst, true},
        {"echo reply of the next probe", reply_to(next), dst, false},
        {"echo reply with the next sequence but this payload",
         reply_to(Concat({Bytes(next.begin(), next.begin() + 8), Bytes(ours.begin() + 8, ours.end())})), dst, true},
        {"echo reply with this sequence but the next payload",
         reply_to(Concat({Bytes(ours.begin(), ours.begin() + 8), Bytes(next.begin() + 8, next.end())})), dst, false},
        {"echo reply of another run", reply_to(other_run), dst, false},
        {"echo reply of another flow's probe", reply_to(other_flow), dst, false},
        {"time exceeded quoting the probe", quoting(ours), router, true},
        {"time exceeded quoting the next probe", quoting(next), router, false},
        {"time exceeded quoting another run's probe", quoting(other_run), router, false},
    };
    for (const auto& row : rows) {
      Bytes received = v4 ? Concat({Ipv4Header(), row.message}) : row.message;
      std::optional<std::span<const uint8_t>> message =
          v4 ? StripIpv4Header(received) : std::optional<std::span<const uint8_t>>(received);
      ASSERT_TRUE(message);
      EXPECT_EQ(AnswersProbe(version, *message, row.sender, mark), row.answers) << row.name;
      // The kernel filter, which looks at the identifier alone, lets every answer through.
      if (row.answers) {
        EXPECT_NE(RunFilter(ProbeAnswerFilter(version, kId), received), 0u) << row.name;
      }
    }
  }
}

TEST(StripIpv4Header, UsesTheHeaderLengthField) {
  Bytes datagram = Concat({Ipv4Header(7), {1, 2, 3}});
  std::optional<std::span<const uint8_t>> rest = StripIpv4Header(datagram);
  ASSERT_TRUE(rest);
  EXPECT_EQ(Bytes(rest->begin(), rest->end()), (Bytes{1, 2, 3}));
  EXPECT_FALSE(StripIpv4Header(Bytes{}));
  EXPECT_FALSE(StripIpv4Header(Padded(Ipv4Header(7), 27)));
}

}  // namespace
