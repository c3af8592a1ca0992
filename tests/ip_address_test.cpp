// Parsing, printing and comparing IP address texts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <optional>
#include <string>

#include "packet/ip_address.h"

namespace {

// Pins down the textual identity of IP addresses: which texts are accepted, which single form they
// print as, and when two texts count as the same address. A table of input and expected output
// drives the printing checks, one test per row. The remaining tests compare pairs of texts, print
// addresses held in socket structures with and without an interface scope, and unwrap IPv4
// addresses carried inside IPv6 ones.
struct CanonicalCase {
  std::string text;
  // No value means the text must be refused, which differs from printing as an empty string.
  std::optional<std::string> printed;
};

class CanonicalTable : public testing::TestWithParam<CanonicalCase> {};

TEST_P(CanonicalTable, PrintsTheOneForm) {
  EXPECT_EQ(CanonicalAddress(GetParam().text), GetParam().printed) << GetParam().text;
}

// A mapped address prints as plain IPv4 even when its tail is in hex: c000:0201 is the bytes c0,
// 00, 02, 01, so 192.0.2.1. The longest zero run is compressed, so 1:0:0:2:0:0:0:3 shortens the
// later run of three. The last row passes the length 8 explicitly, because a plain literal would
// stop at the NUL and become the valid 1.2.3.4.
INSTANTIATE_TEST_SUITE_P(
    Texts, CanonicalTable,
    testing::Values(CanonicalCase{"192.0.2.1", "192.0.2.1"}, CanonicalCase{"0.0.0.0", "0.0.0.0"},
                    CanonicalCase{"::ffff:192.0.2.1", "192.0.2.1"}, CanonicalCase{"::FFFF:c000:0201", "192.0.2.1"},
                    CanonicalCase{"2001:DB8::7", "2001:db8::7"},
                    CanonicalCase{"2001:0db8:0000:0000:0000:0000:0000:0007", "2001:db8::7"},
                    // one zero word stays, the first of two equal runs is compressed
                    CanonicalCase{"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
                    CanonicalCase{"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"}, CanonicalCase{"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
                    CanonicalCase{"::", "::"}, CanonicalCase{"::1", "::1"}, CanonicalCase{"1::", "1::"},
                    // every digit count of a byte and of a word
                    CanonicalCase{"255.255.255.255", "255.255.255.255"}, CanonicalCase{"10.0.100.9", "10.0.100.9"},
                    CanonicalCase{"FFFF:0:a:0bc:F00d:1:20:300", "ffff:0:a:bc:f00d:1:20:300"},
                    // IPv4-compatible addresses are not printed in mixed notation
                    CanonicalCase{"::1.2.3.4", "::102:304"}, CanonicalCase{"fe80::1%eth0", std::nullopt},
                    CanonicalCase{"999.1.1.1", std::nullopt}, CanonicalCase{"example.com", std::nullopt},
                    CanonicalCase{"localhost", std::nullopt}, CanonicalCase{" 192.0.2.1", std::nullopt},
                    CanonicalCase{"192.0.2.1 ", std::nullopt}, CanonicalCase{"192.0.2", std::nullopt},
                    CanonicalCase{"", std::nullopt}, CanonicalCase{"???", std::nullopt},
                    CanonicalCase{std::string("1.2.3.4\0", 8), std::nullopt}));

TEST(AddressEqual, ComparesPrintedForms) {
  EXPECT_TRUE(AddressEqual("::ffff:192.0.2.1", "192.0.2.1"));
  EXPECT_TRUE(AddressEqual("2001:DB8::7", "2001:db8::7"));
  EXPECT_TRUE(AddressEqual("2001:db8:0::7", "2001:db8::7"));
  EXPECT_FALSE(AddressEqual("192.0.2.1", "192.0.2.2"));
  EXPECT_FALSE(AddressEqual("::1.2.3.4", "1.2.3.4"));
  EXPECT_FALSE(AddressEqual("???", "???"));
  EXPECT_FALSE(AddressEqual("fe80::1%lo", "fe80::1%lo"));
  EXPECT_FALSE(AddressEqual("fe80::1%lo", "fe80::1"));
}

TEST(FormatSockaddr, AddsTheScopeOfLinkLocalSenders) {
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr);
  const auto* address = reinterpret_cast<const sockaddr*>(&v6);
  EXPECT_EQ(FormatSockaddr(address, sizeof v6), "fe80::1");

  // if_nametoindex returns 0 when it finds no interface, and 0 is also the unscoped value tested
  // above, so the assertion keeps a failed lookup from passing as a scope.
  v6.sin6_scope_id = if_nametoindex("lo");
  ASSERT_NE(v6.sin6_scope_id, 0u);
  EXPECT_EQ(FormatSockaddr(address, sizeof v6), "fe80::1%lo");
  EXPECT_EQ(PrintSockaddrAddress(address), "fe80::1") << "interface lists show no scope";

  // An index without a name falls back to its decimal number after the percent sign.
  v6.sin6_scope_id = 987654;  // no such interface
  EXPECT_EQ(FormatSockaddr(address, sizeof v6), "fe80::1%987654");

  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "198.18.0.1", &v4.sin_addr);
  EXPECT_EQ(FormatSockaddr(reinterpret_cast<const sockaddr*>(&v4), sizeof v4), "198.18.0.1");
  // Two bytes cannot hold an IPv4 socket address, so the length argument decides here and the
  // result is empty although the structure itself is filled in.
  EXPECT_EQ(FormatSockaddr(reinterpret_cast<const sockaddr*>(&v4), 2), "");

  sockaddr unix_address{};
  unix_address.sa_family = AF_UNIX;
  EXPECT_EQ(PrintSockaddrAddress(&unix_address), std::nullopt);
  EXPECT_EQ(PrintSockaddrAddress(nullptr), std::nullopt);
}

TEST(IpAddress, UnmapsIpv4MappedAddresses) {
  std::optional<IpAddress> mapped = ParseIpAddress("::ffff:198.18.4.2");
  // Stops the test here on a failed parse, since the lines below dereference the optional.
  ASSERT_TRUE(mapped);
  // Parsing keeps the IPv6 family; only Unmapped() turns the address into an IPv4 one.
  EXPECT_EQ(mapped->family, AF_INET6);
  EXPECT_TRUE(mapped->IsIpv4Like());
  EXPECT_EQ(mapped->Unmapped().family, AF_INET);
  EXPECT_EQ(FormatInAddr(mapped->Unmapped().v4), "198.18.4.2");
  EXPECT_FALSE(ParseIpAddress("2001:db8::1")->IsIpv4Like());
}

}  // namespace
