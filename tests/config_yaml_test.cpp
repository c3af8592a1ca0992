// The configuration file's reading rules: what each YAML form loads into the
// record, which documents fail and with what text, and that hostile
// documents (deep nesting, alias and merge bombs, garbage) end in a value or
// an error rather than a crash or a hang.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "config/config_yaml.h"
#include "config/probe_sockets_name.h"

// Compares every field that the tables below set, and Targets in order. A field added to
// ConfigValues has to be added here too, or two records that differ only there pass as equal.
// gtest's EXPECT_EQ finds this operator through argument-dependent lookup, so it stands outside
// the anonymous namespace below.
bool operator==(const ConfigValues& a, const ConfigValues& b) {
  return a.NodeName == b.NodeName && a.Interval == b.Interval && a.MaxHops == b.MaxHops && a.PingCount == b.PingCount &&
         a.TimeoutMs == b.TimeoutMs && a.APICfg == b.APICfg && a.Targets == b.Targets && a.MetricsCfg == b.MetricsCfg &&
         a.ProbeSocketsMode == b.ProbeSocketsMode && a.ProbeRate == b.ProbeRate;
}

// The hook gtest calls to show a record when a comparison fails; without it gtest falls back to
// dumping raw bytes. It has to print whatever operator== compares, otherwise a mismatch shows two
// texts that look the same. Texts are put in quotes so that an empty string or a leading space can
// be seen.
void PrintTo(const ConfigValues& v, std::ostream* os) {
  *os << "{node_name='" << v.NodeName << "' interval=" << v.Interval << " max_hops=" << v.MaxHops
      << " ping_count=" << v.PingCount << " timeout_ms=" << v.TimeoutMs << " api={'" << v.APICfg.ServerAddr << "' '"
      << v.APICfg.APIKey << "' " << v.APICfg.UpdateDurationMinutes << "} metrics={'" << v.MetricsCfg.Listen
      << "' " << v.MetricsCfg.MaxSeries << "} probe_sockets=" << ProbeSocketsName(v.ProbeSocketsMode) << " probe_rate=" << v.ProbeRate << " targets=[";
  // Targets are printed in stored order, one brace group each, because a different order alone
  // makes two records unequal.
  for (const MtrTarget& t : v.Targets) {
    *os << "{'" << t.Src << "' '" << t.Dst << "' '" << t.TargetNode << "' '" << t.Operator << "' "
        << ProbeProtocolName(t.Protocol) << "/" << t.Port << "}";
  }
  *os << "]}";
}

namespace {

// Decodes a document that is expected to load. EXPECT_TRUE is used because the ASSERT macros need
// a function returning void. The streamed text is evaluated only when the check fails, so error()
// is read only when there is an error. On failure the caller gets a blank record and carries on;
// even if that record happens to match what it wants, the test is already marked as failed.
ConfigValues MustDecode(const std::string& yaml) {
  Result<ConfigValues> result = DecodeConfigYaml(yaml);
  EXPECT_TRUE(result.ok()) << yaml << "\n -> " << result.error().message();
  return result.ok() ? result.value() : ConfigValues{};
}

// Joins `times` copies of `piece`, with nothing trimmed at the end: Repeat("*t, ", 2) gives "*t,
// *t, ". This is why callers building a list append one last "*t" themselves, making the item
// count one more than `times`. Zero copies give an empty string.
std::string Repeat(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// ---- integer forms --------------------------------------------------------

struct IntegerCase {
  // Pasted unchanged after "interval: ", so it can carry quotes, tags, an anchor or even a line
  // break, as the literal block "|\n  30" does.
  const char* written;
  // The expected Interval. A 0 stands both for a value that really reads as zero ("0.5" truncated)
  // and for one that could not be read and left the field alone, since the record starts at zero.
  int64_t loaded;
};

class IntegerForms : public ::testing::TestWithParam<IntegerCase> {};

// Going through MustDecode makes this check two things: the number loaded, and that an unreadable
// interval is not an error. That is unlike probe_rate, max_series and port, whose unreadable
// values fail the document in the Failures table.
TEST_P(IntegerForms, LoadIntoInterval) {
  const IntegerCase& c = GetParam();
  EXPECT_EQ(MustDecode(std::string("interval: ") + c.written + "\n").Interval, c.loaded) << "interval: " << c.written;
}

// A leading zero means octal: "017" is 1*8+7 = 15, "0_17" is the same once the underscore is
// dropped, and "08" is refused because 8 is no octal digit. A value outside 64 bits loads nothing
// instead of wrapping or clamping, so sixteen hex Fs give 0 and not -1. The magnitude 2^63 is
// accepted only with a minus sign. The rows have no names, so gtest numbers them, and a row
// inserted in the middle shifts the numbers after it.
INSTANTIATE_TEST_SUITE_P(
    ConfigYaml, IntegerForms,
    ::testing::Values(IntegerCase{"0", 0}, IntegerCase{"30", 30}, IntegerCase{"+7", 7}, IntegerCase{"-5", -5},
                      IntegerCase{"0x10", 16}, IntegerCase{"-0x10", -16}, IntegerCase{"0o17", 15},
                      IntegerCase{"017", 15}, IntegerCase{"0_17", 15}, IntegerCase{"0b101", 5},
                      IntegerCase{"-0b101", -5}, IntegerCase{"1_000", 1000}, IntegerCase{"1__0", 10},
                      // Fractions and exponents truncate toward zero.
                      IntegerCase{"30.9", 30}, IntegerCase{"-30.9", -30}, IntegerCase{"0.5", 0}, IntegerCase{".5", 0},
                      IntegerCase{"5.", 5}, IntegerCase{"1e3", 1000}, IntegerCase{"1.5e1", 15},
                      IntegerCase{"2E+2", 200}, IntegerCase{"1e-400", 0}, IntegerCase{"-9.2e18", -9200000000000000000},
                      // The edges of 64 bits, and just past them.
                      IntegerCase{"9223372036854775807", INT64_MAX}, IntegerCase{"-9223372036854775808", INT64_MIN},
                      IntegerCase{"-0x8000000000000000", INT64_MIN}, IntegerCase{"9223372036854775808", 0},
                      IntegerCase{"-9223372036854775809", 0}, IntegerCase{"0xFFFFFFFFFFFFFFFF", 0},
                      IntegerCase{"99999999999999999999999999", 0}, IntegerCase{"1e19", 0}, IntegerCase{"1e400", 0},
                      // Not integers: quoted, words, null, collections, other tags, near misses.
                      IntegerCase{"\"30\"", 0}, IntegerCase{"'30'", 0}, IntegerCase{"yes", 0}, IntegerCase{"true", 0},
                      IntegerCase{"~", 0}, IntegerCase{"null", 0}, IntegerCase{"", 0}, IntegerCase{"[1]", 0},
                      IntegerCase{"{a: 1}", 0}, IntegerCase{".inf", 0}, IntegerCase{"-.inf", 0}, IntegerCase{".nan", 0},
                      IntegerCase{"!!str 30", 0}, IntegerCase{"! 30", 0}, IntegerCase{"|\n  30", 0},
                      IntegerCase{"08", 0}, IntegerCase{"1_", 0}, IntegerCase{"_1", 0}, IntegerCase{"0x", 0},
                      IntegerCase{"0x_1", 0}, IntegerCase{"0b", 0}, IntegerCase{"0b102", 0}, IntegerCase{"1e", 0},
                      IntegerCase{"1.2.3", 0}, IntegerCase{"12abc", 0}, IntegerCase{"1:30", 0}, IntegerCase{"0X10", 0},
                      // Explicit number tags read the value even when quoted.
                      IntegerCase{"!!int \"30\"", 30}, IntegerCase{"!!float '2.5'", 2}, IntegerCase{"!!int 0x1f", 31},
                      IntegerCase{"&n 9", 9}));

// ---- whole documents ------------------------------------------------------

struct DocumentCase {
  // Becomes the last part of the gtest test name, so it must be unique within the table and hold
  // only letters, digits and underscores.
  const char* name;
  // Read as a C string, so the document ends at its first zero byte. A document that needs such a
  // byte inside belongs in FailureCase, whose text carries its own length.
  const char* yaml;
  // Sets what the document loads on top of an all-zero record.
  void (*want)(ConfigValues&);
};

class Documents : public ::testing::TestWithParam<DocumentCase> {};

// Compares the whole record, not just the fields a row is about, so a document that also disturbs
// some other field fails its row.
TEST_P(Documents, Decode) {
  const DocumentCase& c = GetParam();
  // The decoder is held to a record without defaults filled in: a key that is absent from the
  // document stays at zero or empty here, and rows must not expect a usable interval or hop count
  // to appear by itself.
  ConfigValues want;
  // A null `want`, written {} or nullptr in the table, means the document must load and leave the
  // record untouched.
  if (c.want) c.want(want);
  EXPECT_EQ(MustDecode(c.yaml), want) << c.yaml;
}

// Builds a target without naming protocol or port, so both keep the defaults of MtrTarget. The
// rows rely on these being icmp and port 0: an entry with only a dst is expected as T("", "d") in
// one row and as P("c", kIcmp, 0) in another. The values are positional, in the order src, dst,
// target_node, operator.
MtrTarget T(const char* src, const char* dst, const char* node = "", const char* op = "") {
  return MtrTarget{src, dst, node, op};
}

// A target to `dst` probed by `protocol` at `port`.
MtrTarget P(const char* dst, ProbeProtocol protocol, int64_t port) {
  // The port given here is the one in force, so a row for a tcp target with no port in its
  // document must still pass 443. The initialiser is positional, and a reordering of MtrTarget's
  // fields would have to be followed here and in T.
  return MtrTarget{"", dst, "", "", protocol, port};
}

constexpr ProbeProtocol kIcmp = ProbeProtocol::kIcmp;
constexpr ProbeProtocol kTcp = ProbeProtocol::kTcp;
constexpr ProbeProtocol kUdp = ProbeProtocol::kUdp;

// Three rules run through the rows. Text fields take any scalar as written, with plain null forms
// becoming empty. A later readable value replaces an earlier one, while an unreadable one leaves
// it as it was. Lists of targets are added together instead of replaced. The lambdas capture
// nothing, which is what lets them convert to the plain function pointer in DocumentCase. A new
// row can go anywhere, as no row depends on another.
const DocumentCase kDocuments[] = {
    {"OnlyNodeName", "node_name: n1\n", [](ConfigValues& v) { v.NodeName = "n1"; }},
    {"AllKeys",
     "node_name: n1\ninterval: 15\nmax_hops: 20\nping_count: 3\ntimeout_ms: 500\nprobe_sockets: shared\n"
     "api:\n  server_addr: http://127.0.0.1:8080/\n  api_key: k3y\n"
     "  update_duration_minutes: 5\n"
     "targets:\n  - src: 10.0.0.1\n    dst: 10.0.1.1\n    target_node: far\n    operator: op\n",
     [](ConfigValues& v) {
       // The numbers in this document are all non-zero and all different, and so are the texts, so
       // a key stored in the wrong field shows up as a mismatch.
       v.NodeName = "n1";
       v.Interval = 15;
       v.MaxHops = 20;
       v.PingCount = 3;
       v.TimeoutMs = 500;
       v.ProbeSocketsMode = ProbeSockets::kShared;
       // Positional: server_addr, api_key, update_duration_minutes. The other rows that assign
       // APICfg use the same order, with "" and 0 for keys their document leaves out.
       v.APICfg = {"http://127.0.0.1:8080/", "k3y", 5};
       v.Targets = {T("10.0.0.1", "10.0.1.1", "far", "op")};
     }},
    {"FlowStyle", "{node_name: a, targets: [{dst: '::1'}, {src: 127.0.0.1}]}",
     [](ConfigValues& v) {
       // The second entry has a src and no dst and is still loaded. Decoding does not demand a
       // destination, so code that uses the targets cannot take a non-empty dst for granted from
       // this step.
       v.NodeName = "a";
       v.Targets = {T("", "::1"), T("127.0.0.1", "")};
     }},
    {"EmptyFile", "", {}},
    {"CommentsOnly", "# nothing here\n   # or here\n", {}},
    {"EmptyDocument", "---\n...\n", {}},
    {"TopLevelList", "- node_name: a\n", {}},
    {"TopLevelScalar", "node_name\n", {}},
    {"TopLevelNull", "~\n", {}},
    {"SecondDocumentIgnored", "node_name: a\n---\nnode_name: b\ninterval: 9\n",
     [](ConfigValues& v) { v.NodeName = "a"; }},
    {"BrokenSecondDocumentIgnored", "node_name: a\n---\n[: :\n", [](ConfigValues& v) { v.NodeName = "a"; }},
    {"AfterDocumentEndIgnored", "node_name: a\n...\n}}}\n", [](ConfigValues& v) { v.NodeName = "a"; }},
    {"MisspeltKeyIgnored", "intervall: 5\nnode_name: a\n", [](ConfigValues& v) { v.NodeName = "a"; }},
    {"KeysAreCaseSensitive", "Interval: 5\nNODE_NAME: a\n", {}},
    {"UnknownKeysAtEveryLevel", "extra: [1, 2]\napi: {server_addr: s, bogus: 1}\ntargets:\n  - {dst: d, color: red}\n",
     [](ConfigValues& v) {
       // Unknown keys are passed over at the top level, inside api and inside a target alike, and
       // the known keys beside them still load.
       v.APICfg = {"s", "", 0};
       v.Targets = {T("", "d")};
     }},
    {"QuotedKeysCount", "\"node_name\": a\n'interval': 4\n",
     [](ConfigValues& v) {
       // Field keys are matched by their text, so quoting them changes nothing. The merge key is
       // the exception: '<<' in quotes is an ordinary unknown key, as QuotedMergeKeyIsPlainKey
       // shows.
       v.NodeName = "a";
       v.Interval = 4;
     }},
    {"NonScalarKeysIgnored", "? [node_name]\n: a\n? {x: 1}\n: b\n", {}},
    // Text fields: every scalar exactly as written, null forms empty.
    {"TextKeepsDigits", "node_name: 007\n", [](ConfigValues& v) { v.NodeName = "007"; }},
    {"TextKeepsWords", "node_name: yes\n", [](ConfigValues& v) { v.NodeName = "yes"; }},
    {"TextKeepsFloats", "node_name: 1.50\n", [](ConfigValues& v) { v.NodeName = "1.50"; }},
    {"TextQuoted", "node_name: 'a: b'\n", [](ConfigValues& v) { v.NodeName = "a: b"; }},
    {"TextEscapes", "node_name: \"tab\\there\"\n", [](ConfigValues& v) { v.NodeName = "tab\there"; }},
    {"TextLiteralBlock", "node_name: |\n  two\n  lines\n", [](ConfigValues& v) { v.NodeName = "two\nlines\n"; }},
    {"TextTilde", "node_name: ~\n", {}},
    {"TextNullWord", "node_name: null\n", {}},
    {"TextNullCapital", "node_name: Null\n", {}},
    {"TextNullUpper", "node_name: NULL\n", {}},
    {"TextNullMixedCaseIsText", "node_name: nULL\n", [](ConfigValues& v) { v.NodeName = "nULL"; }},
    {"TextQuotedNullIsText", "node_name: 'null'\n", [](ConfigValues& v) { v.NodeName = "null"; }},
    {"TextQuotedTildeIsText", "node_name: \"~\"\n", [](ConfigValues& v) { v.NodeName = "~"; }},
    {"TextStrTagTilde", "node_name: !!str ~\n", [](ConfigValues& v) { v.NodeName = "~"; }},
    {"TextNullTag", "node_name: !!null whatever\n", {}},
    {"TextEmpty", "node_name:\n", {}},
    {"TextFromList", "node_name: [a]\n", {}},
    {"TextFromMapping", "node_name: {a: b}\n", {}},
    {"TextUtf8",
     "node_name: \"n\xc3\xb6"
     "d\xe2\x82\xac\"\n",
     [](ConfigValues& v) {
       // The literal is split because a hex escape takes in every hex digit that follows it. The
       // letter d is one, so "\xb6d" would be read as a single escape too large for a char. The
       // same split is needed in the document above.
       v.NodeName =
           "n\xc3\xb6"
           "d\xe2\x82\xac";
     }},
    // Repeated keys: a later readable value replaces, an unreadable one does not.
    {"RepeatedTextReplaced", "node_name: a\nnode_name: b\n", [](ConfigValues& v) { v.NodeName = "b"; }},
    {"RepeatedTextNullReplaces", "node_name: a\nnode_name: ~\n", {}},
    {"RepeatedTextListKeeps", "node_name: a\nnode_name: [x]\n", [](ConfigValues& v) { v.NodeName = "a"; }},
    {"RepeatedIntegerReplaced", "interval: 5\ninterval: 7\n", [](ConfigValues& v) { v.Interval = 7; }},
    {"RepeatedIntegerQuotedKeeps", "interval: 5\ninterval: \"7\"\n", [](ConfigValues& v) { v.Interval = 5; }},
    {"RepeatedIntegerWordKeeps", "interval: 5\ninterval: off\n", [](ConfigValues& v) { v.Interval = 5; }},
    // The targets list.
    {"TargetTextsAsWritten",
     "targets:\n  - src: 10.0.0.1\n    dst: 2001:db8::1\n    target_node: 042\n"
     "    operator: no\n",
     [](ConfigValues& v) { v.Targets = {T("10.0.0.1", "2001:db8::1", "042", "no")}; }},
    {"TargetEmptySrc", "targets:\n  - src:\n    dst: 10.0.0.2\n",
     [](ConfigValues& v) { v.Targets = {T("", "10.0.0.2")}; }},
    {"TargetEmptyEntry", "targets:\n  -\n  - dst: d\n",
     [](ConfigValues& v) {
       // A null entry becomes a blank target instead of being dropped. It therefore takes up a
       // position, and the target numbers in error texts count it.
       v.Targets = {T("", ""), T("", "d")};
     }},
    {"TargetNullEntry", "targets: [~, null]\n",
     [](ConfigValues& v) {
       // The null words behave like an entry left empty. A quoted empty string does not: it is a
       // scalar, and scalar entries are skipped, so targets: ['', ""] yields nothing.
       v.Targets = {T("", ""), T("", "")};
     }},
    {"TargetScalarEntrySkipped", "targets:\n  - 10.0.0.1\n  - dst: d\n  - 'q'\n",
     [](ConfigValues& v) { v.Targets = {T("", "d")}; }},
    {"TargetQuotedEmptyEntrySkipped", "targets: ['', \"\"]\n", {}},
    {"TargetListEntrySkipped", "targets:\n  - [dst, d]\n  - - dst: x\n  - dst: d\n",
     [](ConfigValues& v) { v.Targets = {T("", "d")}; }},
    {"TargetMappingWithOnlyUnknownKeys", "targets:\n  - {x: 1}\n", [](ConfigValues& v) { v.Targets = {T("", "")}; }},
    {"TargetsNotAList", "targets: {src: a, dst: b}\n", {}},
    {"TargetsScalar", "targets: none\n", {}},
    {"TargetsNull", "targets:\n", {}},
    {"TwoTargetsKeysJoined", "targets:\n  - dst: a\n  - dst: b\nnode_name: n\ntargets:\n  - dst: c\n",
     [](ConfigValues& v) {
       // A second targets key appends to the first, in document order and even with another key in
       // between. This differs from scalar fields, where the later value replaces the earlier one.
       v.NodeName = "n";
       v.Targets = {T("", "a"), T("", "b"), T("", "c")};
     }},
    {"TargetsThenNonList", "targets: [{dst: a}]\ntargets: 5\n", [](ConfigValues& v) { v.Targets = {T("", "a")}; }},
    {"TargetRepeatedKey", "targets:\n  - {dst: a, dst: b, dst: [c]}\n",
     [](ConfigValues& v) { v.Targets = {T("", "b")}; }},
    // The api section.
    {"ApiNotAMapping", "api: http://x/\n", {}},
    {"ApiList", "api: [server_addr, s]\n", {}},
    {"ApiQuotedDuration", "api: {update_duration_minutes: '5'}\n", {}},
    {"TwoApiKeysKeyByKey",
     "api:\n  server_addr: s1\n  api_key: k1\n  update_duration_minutes: 5\n"
     "api:\n  api_key: k2\n  update_duration_minutes: \"9\"\n",
     [](ConfigValues& v) {
       // Repeated api sections are applied key by key, not section by section. server_addr is only
       // in the first and survives, api_key is replaced by k2, and the quoted "9" is not an
       // integer, so the duration stays 5.
       v.APICfg = {"s1", "k2", 5};
     }},
    {"SecondApiNotAMapping", "api: {api_key: k1}\napi: 7\n",
     [](ConfigValues& v) {
       // A later api value that is not a mapping has no keys to apply, so it is ignored without
       // clearing what the first section set.
       v.APICfg = {"", "k1", 0};
     }},
    {"SecondApiListValueKeeps", "api: {api_key: k1}\napi: {api_key: [x]}\n",
     [](ConfigValues& v) {
       // A list cannot be read as text, so the earlier k1 stays. A null in its place would have
       // emptied the field, as RepeatedTextNullReplaces shows for node_name.
       v.APICfg = {"", "k1", 0};
     }},
    // Anchors, aliases and merge keys.
    {"AliasedScalar", "a: &n nodeA\nnode_name: *n\n", [](ConfigValues& v) { v.NodeName = "nodeA"; }},
    {"AliasedInteger", "x: &i 0x20\ninterval: *i\n", [](ConfigValues& v) { v.Interval = 32; }},
    {"AliasedTarget", "t: &t {dst: d, operator: o}\ntargets: [*t, *t]\n",
     [](ConfigValues& v) {
       // Each alias yields its own entry, and equal targets are not folded into one.
       v.Targets = {T("", "d", "", "o"), T("", "d", "", "o")};
     }},
    {"AliasedTargetsList", "l: &l [{dst: a}]\ntargets: *l\ntargets: *l\n",
     [](ConfigValues& v) {
       // One aliased list under two targets keys gives its entries twice. This is the
       // multiplication that TargetAliasBombRefused drives up until the decoder refuses it.
       v.Targets = {T("", "a"), T("", "a")};
     }},
    {"AliasedApi", "a: &a {server_addr: s}\napi: *a\n",
     [](ConfigValues& v) {
       // The key `a` is unknown and sets no field, yet the anchor on its value is still recorded.
       // Ignored parts of a document have to be read in full for this reason, and errors in them
       // count as well.
       v.APICfg = {"s", "", 0};
     }},
    {"AnchorRedefinedLatestWins", "a: &x one\nb: &x two\nnode_name: *x\n", [](ConfigValues& v) { v.NodeName = "two"; }},
    {"InnerAnchorOfSameNameWins", "a: &x [&x inner]\nnode_name: *x\n", [](ConfigValues& v) { v.NodeName = "inner"; }},
    {"MergeIntoTarget",
     "base: &b {src: 10.0.0.1, operator: op}\n"
     "targets:\n  - <<: *b\n    dst: 10.0.1.1\n",
     [](ConfigValues& v) { v.Targets = {T("10.0.0.1", "10.0.1.1", "", "op")}; }},
    {"MergeExplicitKeyWinsAfter", "b: &b {dst: merged}\ntargets:\n  - <<: *b\n    dst: own\n",
     [](ConfigValues& v) { v.Targets = {T("", "own")}; }},
    {"MergeExplicitKeyWinsBefore", "b: &b {dst: merged}\ntargets:\n  - dst: own\n    <<: *b\n",
     [](ConfigValues& v) { v.Targets = {T("", "own")}; }},
    {"MergeExplicitUnreadableStillWins", "b: &b {interval: 5}\n<<: *b\ninterval: \"x\"\n", {}},
    {"MergeExplicitNullTextWins", "b: &b {dst: merged}\ntargets:\n  - <<: *b\n    dst:\n",
     [](ConfigValues& v) { v.Targets = {T("", "")}; }},
    {"MergeListEarlierWins",
     "a: &a {src: a1, dst: a2}\nb: &b {src: b1, target_node: b3}\n"
     "targets:\n  - <<: [*a, *b]\n",
     [](ConfigValues& v) { v.Targets = {T("a1", "a2", "b3")}; }},
    {"MergeListSkipsNonMappings", "a: &a {dst: a}\ntargets:\n  - <<: [x, [1], *a]\n",
     [](ConfigValues& v) { v.Targets = {T("", "a")}; }},
    {"MergeChain", "a: &a {src: s}\nb: &b {<<: *a, dst: d}\nc: &c {<<: *b, operator: o}\ntargets: [*c]\n",
     [](ConfigValues& v) { v.Targets = {T("s", "d", "", "o")}; }},
    {"MergeInlineMapping", "targets:\n  - <<: {dst: inline}\n", [](ConfigValues& v) { v.Targets = {T("", "inline")}; }},
    {"MergeAtTopLevel", "defaults: &d {interval: 10, node_name: base}\n<<: *d\nnode_name: own\n",
     [](ConfigValues& v) {
       // The mapping's own node_name wins over the merged one, while interval, which the document
       // does not set itself, comes from the merge. The order of the two makes no difference: see
       // MergeExplicitKeyWinsBefore for the opposite one.
       v.NodeName = "own";
       v.Interval = 10;
     }},
    {"MergeIntoApi", "d: &d {server_addr: s, api_key: k}\napi: {<<: *d, api_key: mine}\n",
     [](ConfigValues& v) {
       // The merge fills only what the section lacks: server_addr comes from the anchor, and
       // api_key keeps the section's own value.
       v.APICfg = {"s", "mine", 0};
     }},
    {"MergeBringsTargets", "d: &d {targets: [{dst: m}]}\n<<: *d\n", [](ConfigValues& v) { v.Targets = {T("", "m")}; }},
    {"MergedTargetsHiddenByOwn", "d: &d {targets: [{dst: m}]}\n<<: *d\ntargets: [{dst: own}]\n",
     [](ConfigValues& v) { v.Targets = {T("", "own")}; }},
    {"MergeOfScalarIgnored", "<<: 5\nnode_name: a\n", [](ConfigValues& v) { v.NodeName = "a"; }},
    {"MergeTag", "b: &b {dst: x}\ntargets:\n  - !!merge <<: *b\n", [](ConfigValues& v) { v.Targets = {T("", "x")}; }},
    {"QuotedMergeKeyIsPlainKey", "b: &b {dst: x}\ntargets:\n  - '<<': *b\n",
     [](ConfigValues& v) { v.Targets = {T("", "")}; }},
    {"TwoMergeKeysFirstWins", "a: &a {dst: a}\nb: &b {dst: b, src: b}\ntargets:\n  - <<: *a\n    <<: *b\n",
     [](ConfigValues& v) { v.Targets = {T("b", "a")}; }},
    {"MetricsListen", "metrics:\n  listen: \"[::1]:9469\"\n",
     [](ConfigValues& v) { v.MetricsCfg.Listen = "[::1]:9469"; }},
    {"MetricsListenNull", "metrics:\n  listen:\n", nullptr},
    {"MetricsNotAMapping", "metrics: 127.0.0.1:9469\n", nullptr},
    {"MetricsListenNotText", "metrics:\n  listen: [127.0.0.1:9469]\n", nullptr},
    {"ListenOnlyInsideMetrics", "listen: 127.0.0.1:9469\napi: {listen: 127.0.0.1:1}\n", nullptr},
    {"MetricsRepeatedLaterWins", "metrics: {listen: 127.0.0.1:1}\nmetrics: {listen: 127.0.0.1:2}\n",
     [](ConfigValues& v) { v.MetricsCfg.Listen = "127.0.0.1:2"; }},
    {"MetricsMerged", "m: &m {listen: 127.0.0.1:3}\nmetrics:\n  <<: *m\n",
     [](ConfigValues& v) { v.MetricsCfg.Listen = "127.0.0.1:3"; }},
    // The budget of series: a whole number of 0 or more; null and empty
    // leave the default (0 here, before defaults).
    {"MetricsMaxSeries", "metrics:\n  max_series: 50000\n", [](ConfigValues& v) { v.MetricsCfg.MaxSeries = 50000; }},
    {"MetricsMaxSeriesZeroIsDefault", "metrics: {max_series: 0}\n", nullptr},
    {"MetricsMaxSeriesNullIsDefault", "metrics: {max_series: ~}\n", nullptr},
    {"MetricsMaxSeriesQuotedEmptyIsDefault", "metrics: {max_series: ''}\n", nullptr},
    {"MetricsMaxSeriesHexAndUnderscores", "metrics: {max_series: 0x10}\nmetrics: {max_series: 300_000}\n",
     [](ConfigValues& v) { v.MetricsCfg.MaxSeries = 300000; }},
    {"MetricsMaxSeriesBesideListenOfAnotherSection",
     "metrics: {listen: 127.0.0.1:1}\nmetrics: {max_series: 9}\n",
     [](ConfigValues& v) {
       // The second metrics section names only max_series, so the listen address from the first
       // one stays. A section is never reset as a whole.
       v.MetricsCfg.Listen = "127.0.0.1:1";
       v.MetricsCfg.MaxSeries = 9;
     }},
    {"MetricsMaxSeriesMerged", "m: &m {max_series: 77}\nmetrics:\n  <<: *m\n",
     [](ConfigValues& v) { v.MetricsCfg.MaxSeries = 77; }},
    {"MaxSeriesOnlyInsideMetrics", "max_series: -1\napi: {max_series: x}\ntargets: [{dst: d, max_series: y}]\n",
     [](ConfigValues& v) { v.Targets = {T("", "d")}; }},
    // The probe socket mode: its three words, read like text; null, empty and
    // collections leave the default.
    {"ProbeSocketsShared", "probe_sockets: shared\n",
     [](ConfigValues& v) { v.ProbeSocketsMode = ProbeSockets::kShared; }},
    {"ProbeSocketsDatagram", "probe_sockets: datagram\n",
     [](ConfigValues& v) { v.ProbeSocketsMode = ProbeSockets::kDatagram; }},
    {"ProbeSocketsQuoted", "probe_sockets: \"shared\"\n",
     [](ConfigValues& v) { v.ProbeSocketsMode = ProbeSockets::kShared; }},
    {"ProbeSocketsPerProbeReplacesShared", "probe_sockets: shared\nprobe_sockets: per-probe\n", nullptr},
    {"ProbeSocketsNullReplacesShared", "probe_sockets: shared\nprobe_sockets: ~\n", nullptr},
    {"ProbeSocketsEmpty", "probe_sockets:\n", nullptr},
    {"ProbeSocketsQuotedEmpty", "probe_sockets: ''\n", nullptr},
    {"ProbeSocketsList", "probe_sockets: [shared]\n", nullptr},
    {"ProbeSocketsListKeepsEarlier", "probe_sockets: shared\nprobe_sockets: [x]\n",
     [](ConfigValues& v) { v.ProbeSocketsMode = ProbeSockets::kShared; }},
    {"ProbeSocketsMerged", "d: &d {probe_sockets: shared}\n<<: *d\n",
     [](ConfigValues& v) { v.ProbeSocketsMode = ProbeSockets::kShared; }},
    {"ProbeSocketsOnlyAtTopLevel",
     "api: {probe_sockets: bogus}\nmetrics: {probe_sockets: bogus}\n"
     "targets: [{dst: d, probe_sockets: bogus}]\n",
     [](ConfigValues& v) { v.Targets = {T("", "d")}; }},
    {"ProbeRate", "probe_rate: 250\n", [](ConfigValues& v) { v.ProbeRate = 250; }},
    {"ProbeRateZeroIsNoLimit", "probe_rate: 0\n", nullptr},
    {"ProbeRateNullIsNoLimit", "probe_rate:\n", nullptr},
    {"ProbeRateTildeIsNoLimit", "probe_rate: ~\n", nullptr},
    {"ProbeRateQuotedEmptyIsNoLimit", "probe_rate: ''\n", nullptr},
    {"ProbeRateHexAndUnderscores", "probe_rate: 0x64\nx: 1\nprobe_rate: 1_000\n",
     [](ConfigValues& v) { v.ProbeRate = 1000; }},
    {"ProbeRateIntTagged", "probe_rate: !!int \"40\"\n", [](ConfigValues& v) { v.ProbeRate = 40; }},
    {"ProbeRateNullReplacesEarlier", "probe_rate: 50\nprobe_rate: null\n", nullptr},
    {"ProbeRateMerged", "d: &d {probe_rate: 7}\n<<: *d\n", [](ConfigValues& v) { v.ProbeRate = 7; }},
    {"ProbeRateOnlyAtTopLevel", "api: {probe_rate: x}\ntargets: [{dst: d, probe_rate: -1}]\n",
     [](ConfigValues& v) { v.Targets = {T("", "d")}; }},
    // A target's protocol and port: the port in force is stored, the
    // protocol's default when none is named.
    {"ProtocolsWithDefaultPorts", "targets: [{dst: a, protocol: tcp}, {dst: b, protocol: udp}, {dst: c}]\n",
     [](ConfigValues& v) {
       // With no port in the document, the decoder stores the protocol's own: 443 for tcp, 33434
       // for udp and 0 for icmp, which has none.
       v.Targets = {P("a", kTcp, 443), P("b", kUdp, 33434), P("c", kIcmp, 0)};
     }},
    {"PortsAsWritten",
     "targets:\n  - {dst: a, protocol: tcp, port: 80}\n  - {dst: b, protocol: udp, port: 1}\n"
     "  - {dst: c, port: 65535, protocol: tcp}\n  - {dst: d, protocol: tcp, port: 0x1bb}\n"
     "  - {dst: e, protocol: udp, port: !!int \"53\"}\n",
     [](ConfigValues& v) {
       // 0x1bb is 1*256 + 11*16 + 11 = 443, and the !!int tag makes the quoted "53" readable. The
       // entry for c names its port before its protocol, so whether a port is allowed, and which
       // default applies, can be settled only after the whole entry has been read.
       v.Targets = {P("a", kTcp, 80), P("b", kUdp, 1), P("c", kTcp, 65535), P("d", kTcp, 443), P("e", kUdp, 53)};
     }},
    {"ProtocolNullOrEmptyIsIcmp",
     "targets: [{dst: a, protocol: }, {dst: b, protocol: ~}, {dst: c, protocol: ''}, {dst: d, protocol: icmp}]\n",
     [](ConfigValues& v) {
       // An absent, null or empty protocol means icmp. Any other value outside the three words
       // fails the document, a list or mapping included, so a typing error does not quietly turn a
       // tcp target into an icmp one.
       v.Targets = {P("a", kIcmp, 0), P("b", kIcmp, 0), P("c", kIcmp, 0), P("d", kIcmp, 0)};
     }},
    {"ProtocolQuoted", "targets: [{dst: a, protocol: \"udp\"}]\n",
     [](ConfigValues& v) { v.Targets = {P("a", kUdp, 33434)}; }},
    {"PortNullOrEmptyIsDefault",
     "targets: [{dst: a, port: ~}, {dst: b, protocol: tcp, port: ''}, {dst: c, protocol: udp, port: null}]\n",
     [](ConfigValues& v) {
       // A null or empty port counts as no port at all, which is why it is accepted on the icmp
       // target a. A written 0 is a port and is refused there, as the PortOnNullProtocol failure
       // shows.
       v.Targets = {P("a", kIcmp, 0), P("b", kTcp, 443), P("c", kUdp, 33434)};
     }},
    {"LaterProtocolWins", "targets: [{dst: a, protocol: sctp, protocol: tcp, port: 1, port: 22}]\n",
     [](ConfigValues& v) { v.Targets = {P("a", kTcp, 22)}; }},
    {"ProtocolAndPortMerged",
     "p: &p {protocol: udp, port: 53}\ntargets:\n  - {<<: *p, dst: a}\n  - {<<: *p, dst: b, protocol: tcp}\n",
     [](ConfigValues& v) {
       // Target b overrides only the protocol. The merged port 53 still counts as named, so the
       // tcp default of 443 does not come in.
       v.Targets = {P("a", kUdp, 53), P("b", kTcp, 53)};
     }},
    {"SameDestinationTwoWays", "targets: [{dst: a}, {dst: a, protocol: tcp}]\n",
     [](ConfigValues& v) {
       // The same destination over two protocols stays two targets; nothing here is keyed by dst
       // alone.
       v.Targets = {P("a", kIcmp, 0), P("a", kTcp, 443)};
     }},
    {"ProtocolAndPortOnlyInTargets", "protocol: sctp\nport: 0\napi: {protocol: x, port: -1}\n", nullptr},
};

// Naming the tests after the rows lets a single document be picked with a gtest filter, and keeps
// its name stable when rows are added around it. gtest rejects a duplicate or malformed name.
INSTANTIATE_TEST_SUITE_P(ConfigYaml, Documents, ::testing::ValuesIn(kDocuments),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- failures ---------------------------------------------------------------

struct FailureCase {
  const char* name;
  // A std::string and not a C string, so that a document can contain zero bytes, given with an
  // explicit length as in NulByte, or be assembled with Repeat.
  std::string yaml;
  const char* error;  // the whole text, or its start when `prefix`
  // Set in the two rows, UnclosedFlow and TruncatedUtf8, that pin the reported line and leave the
  // wording after it open.
  bool prefix = false;
};

class Failures : public ::testing::TestWithParam<FailureCase> {};

// A failing document must give an error and no partial record. The texts are compared exactly
// unless the row asks for a prefix, so rewording a message in the decoder means changing its rows
// here.
TEST_P(Failures, Fail) {
  const FailureCase& c = GetParam();
  Result<ConfigValues> result = DecodeConfigYaml(c.yaml);
  // ASSERT and not EXPECT, because the lines below read error(), which has no meaning on a result
  // that succeeded.
  ASSERT_FALSE(result.ok()) << c.yaml;
  if (c.prefix) {
    // starts_with yields only a bool, so the actual message is streamed in to make a failure
    // readable.
    EXPECT_TRUE(result.error().message().starts_with(c.error)) << result.error().message();
  } else {
    EXPECT_EQ(result.error().message(), c.error);
  }
}

// Two kinds of error text appear. Faults in the YAML itself give a line number; a bad field value
// gives its key, with the target's number counted from 1 where it has one, and the value as read,
// without quotes. Hence " shared" shows up as two spaces after the colon, and collections as "a
// list" or "a mapping". An alias must follow its anchor, even under an ignored key. Port 0 on an
// icmp target is reported as not allowed, not as out of range, so the protocol is considered
// before the range.
INSTANTIATE_TEST_SUITE_P(
    ConfigYaml, Failures,
    ::testing::Values(
        FailureCase{"MappingInPlainValue", "node_name: a\ninterval: b: c\n",
                    "YAML error: line 2: mapping values are not allowed in this context"},
        FailureCase{"BadIndentation", "api:\n  - a\n b: c\n", "YAML error: line 3: did not find expected key"},
        FailureCase{"UnclosedFlow", "node_name: a\ntargets: [a\n", "YAML error: line 3: ", true},
        FailureCase{"TabIndent", "api:\n\tserver_addr: s\n",
                    "YAML error: line 2: found character that cannot start any token"},
        FailureCase{"UndefinedAnchor", "node_name: *nope\n", "YAML error: line 1: unknown anchor 'nope' referenced"},
        FailureCase{"UndefinedAnchorNeverUsedForAField", "x: [1, *later]\ny: &later 2\n",
                    "YAML error: line 1: unknown anchor 'later' referenced"},
        FailureCase{"RecursiveAlias", "targets: &t\n  - *t\n",
                    "YAML error: line 2: anchor 't' referenced inside its own node"},
        FailureCase{"RecursiveMerge", "a: &m {<<: *m}\n",
                    "YAML error: line 1: anchor 'm' referenced inside its own node"},
        FailureCase{"InvalidUtf8", "node_name: ok\noperator: \xff\xfe\n",
                    "YAML error: line 2: invalid leading UTF-8 octet"},
        FailureCase{"TruncatedUtf8", "node_name: \xc3", "YAML error: line 1: ", true},
        FailureCase{"NulByte", std::string("node_name: a\0b\n", 15),
                    "YAML error: line 1: control characters are not allowed"},
        FailureCase{"BinaryGarbage", std::string("\x01\x02\x7f\x00\xff garbage", 14),
                    "YAML error: line 1: control characters are not allowed"},
        FailureCase{"DeepFlowNesting", Repeat("[", 100000),
                    "YAML error: line 1: document nested deeper than 1000 levels"},
        FailureCase{"DeepFlowNestingJustOver", Repeat("[", 1001) + Repeat("]", 1001),
                    "YAML error: line 1: document nested deeper than 1000 levels"},
        FailureCase{"DeepBlockNesting", Repeat("- ", 5000) + "x\n",
                    "YAML error: line 1: document nested deeper than 1000 levels"},
        FailureCase{"DeepMappingNesting", Repeat("{a: ", 2000) + "x" + Repeat("}", 2000),
                    "YAML error: line 1: document nested deeper than 1000 levels"},
        // A probe socket mode other than its three words, shown as read.
        FailureCase{"ProbeSocketsUnknown", "node_name: n\nprobe_sockets: fast\n",
                    "YAML error: probe_sockets: fast is not per-probe, shared or datagram"},
        FailureCase{"ProbeSocketsCaseCounts", "probe_sockets: Shared\n",
                    "YAML error: probe_sockets: Shared is not per-probe, shared or datagram"},
        FailureCase{"ProbeSocketsUnderscore", "probe_sockets: per_probe\n",
                    "YAML error: probe_sockets: per_probe is not per-probe, shared or datagram"},
        FailureCase{"ProbeSocketsNumber", "probe_sockets: 1\n",
                    "YAML error: probe_sockets: 1 is not per-probe, shared or datagram"},
        FailureCase{"ProbeSocketsLaterBadValueCounts", "probe_sockets: shared\nprobe_sockets: \" shared\"\n",
                    "YAML error: probe_sockets:  shared is not per-probe, shared or datagram"},
        FailureCase{"ProbeSocketsMergedBadValue", "d: &d {probe_sockets: off}\n<<: *d\n",
                    "YAML error: probe_sockets: off is not per-probe, shared or datagram"},
        // A budget that is no whole number of 0 or more, shown as read.
        FailureCase{"MaxSeriesNegative", "metrics:\n  max_series: -1\n",
                    "YAML error: metrics.max_series: -1 is not a whole number of series"},
        FailureCase{"MaxSeriesFraction", "metrics: {max_series: 1.5e5}\n",
                    "YAML error: metrics.max_series: 1.5e5 is not a whole number of series"},
        FailureCase{"MaxSeriesQuotedNumber", "metrics: {max_series: \"100000\"}\n",
                    "YAML error: metrics.max_series: 100000 is not a whole number of series"},
        FailureCase{"MaxSeriesWord", "metrics: {max_series: unlimited}\n",
                    "YAML error: metrics.max_series: unlimited is not a whole number of series"},
        FailureCase{"MaxSeriesList", "metrics: {max_series: [1]}\n",
                    "YAML error: metrics.max_series: a list is not a whole number of series"},
        FailureCase{"MaxSeriesLaterBadValueCounts", "metrics: {max_series: 5}\nmetrics: {max_series: no}\n",
                    "YAML error: metrics.max_series: no is not a whole number of series"},
        // A rate that is no whole number of 0 or more, shown as read.
        FailureCase{"ProbeRateNegative", "node_name: n\nprobe_rate: -5\n",
                    "YAML error: probe_rate: -5 is not a whole number of probes per second"},
        FailureCase{"ProbeRateFraction", "probe_rate: 2.5\n",
                    "YAML error: probe_rate: 2.5 is not a whole number of probes per second"},
        FailureCase{"ProbeRateExponent", "probe_rate: 1e3\n",
                    "YAML error: probe_rate: 1e3 is not a whole number of probes per second"},
        FailureCase{"ProbeRateWord", "probe_rate: fast\n",
                    "YAML error: probe_rate: fast is not a whole number of probes per second"},
        FailureCase{"ProbeRateBoolean", "probe_rate: yes\n",
                    "YAML error: probe_rate: yes is not a whole number of probes per second"},
        FailureCase{"ProbeRateQuotedNumber", "probe_rate: \"100\"\n",
                    "YAML error: probe_rate: 100 is not a whole number of probes per second"},
        FailureCase{"ProbeRateBeyond64Bits", "probe_rate: 99999999999999999999\n",
                    "YAML error: probe_rate: 99999999999999999999 is not a whole number of probes per second"},
        FailureCase{"ProbeRateMapping", "probe_rate: {per_second: 10}\n",
                    "YAML error: probe_rate: a mapping is not a whole number of probes per second"},
        FailureCase{"ProbeRateList", "probe_rate: [10]\n",
                    "YAML error: probe_rate: a list is not a whole number of probes per second"},
        FailureCase{"ProbeRateLaterBadValueCounts", "probe_rate: 10\nprobe_rate: [10]\n",
                    "YAML error: probe_rate: a list is not a whole number of probes per second"},
        FailureCase{"ProbeRateMergedBadValue", "d: &d {probe_rate: 0.5}\n<<: *d\n",
                    "YAML error: probe_rate: 0.5 is not a whole number of probes per second"},
        // A target's protocol: one of three words, as written.
        FailureCase{"ProtocolUnknownWord", "targets: [{dst: a, protocol: sctp}]\n",
                    "YAML error: target 1: protocol: sctp is not icmp, tcp or udp"},
        FailureCase{"ProtocolCaseCounts", "targets: [{dst: a, protocol: TCP}]\n",
                    "YAML error: target 1: protocol: TCP is not icmp, tcp or udp"},
        FailureCase{"ProtocolNumber", "targets: [{dst: a, protocol: 6}]\n",
                    "YAML error: target 1: protocol: 6 is not icmp, tcp or udp"},
        FailureCase{"ProtocolList", "targets: [{dst: a, protocol: [tcp]}]\n",
                    "YAML error: target 1: protocol: a list is not icmp, tcp or udp"},
        FailureCase{"ProtocolMapping", "targets: [{dst: a, protocol: {name: tcp}}]\n",
                    "YAML error: target 1: protocol: a mapping is not icmp, tcp or udp"},
        FailureCase{"ProtocolMergedBadValue", "p: &p {protocol: http}\ntargets: [{dst: a}, {<<: *p, dst: b}]\n",
                    "YAML error: target 2: protocol: http is not icmp, tcp or udp"},
        // Targets are counted as the file yields them, over every list, a
        // null entry included.
        FailureCase{"TargetCountedAcrossLists", "targets: [{dst: a}, ~]\ntargets: [{dst: b, protocol: x}]\n",
                    "YAML error: target 3: protocol: x is not icmp, tcp or udp"},
        // A port: a whole number from 1 to 65535.
        FailureCase{"PortZero", "targets: [{dst: a, protocol: tcp, port: 0}]\n",
                    "YAML error: target 1: port: 0 is not a whole number from 1 to 65535"},
        FailureCase{"PortAboveRange", "targets: [{dst: a, protocol: udp, port: 65536}]\n",
                    "YAML error: target 1: port: 65536 is not a whole number from 1 to 65535"},
        FailureCase{"PortNegative", "targets: [{dst: a, protocol: tcp, port: -443}]\n",
                    "YAML error: target 1: port: -443 is not a whole number from 1 to 65535"},
        FailureCase{"PortFraction", "targets: [{dst: a, protocol: tcp, port: 443.5}]\n",
                    "YAML error: target 1: port: 443.5 is not a whole number from 1 to 65535"},
        FailureCase{"PortWholeFraction", "targets: [{dst: a, protocol: tcp, port: 443.0}]\n",
                    "YAML error: target 1: port: 443.0 is not a whole number from 1 to 65535"},
        FailureCase{"PortWord", "targets: [{dst: a, protocol: tcp, port: https}]\n",
                    "YAML error: target 1: port: https is not a whole number from 1 to 65535"},
        FailureCase{"PortQuotedNumber", "targets: [{dst: a, protocol: tcp, port: \"443\"}]\n",
                    "YAML error: target 1: port: 443 is not a whole number from 1 to 65535"},
        FailureCase{"PortBeyond64Bits", "targets: [{dst: a, protocol: tcp, port: 99999999999999999999}]\n",
                    "YAML error: target 1: port: 99999999999999999999 is not a whole number from 1 to 65535"},
        FailureCase{"PortList", "targets: [{dst: a, protocol: tcp, port: [443]}]\n",
                    "YAML error: target 1: port: a list is not a whole number from 1 to 65535"},
        FailureCase{"PortMapping", "targets: [{dst: a, protocol: udp, port: {n: 1}}]\n",
                    "YAML error: target 1: port: a mapping is not a whole number from 1 to 65535"},
        // An icmp target has no port, whether icmp is written or left out.
        FailureCase{"PortOnTargetWithoutProtocol", "targets: [{dst: a, port: 443}]\n",
                    "YAML error: target 1: port: 443 is not allowed on an icmp target"},
        FailureCase{"PortOnIcmpTarget", "targets: [{dst: a, protocol: icmp, port: 7}]\n",
                    "YAML error: target 1: port: 7 is not allowed on an icmp target"},
        FailureCase{"PortOnNullProtocol", "targets: [{dst: a, protocol: ~, port: 0}]\n",
                    "YAML error: target 1: port: 0 is not allowed on an icmp target"},
        FailureCase{"PortMergedOntoIcmpTarget", "p: &p {port: 53}\ntargets: [{<<: *p, dst: a}]\n",
                    "YAML error: target 1: port: 53 is not allowed on an icmp target"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigYaml, NestingAtTheLimitIsRead) {
  // The top-level mapping is one level and the 999 brackets bring it to exactly 1000, the deepest
  // the decoder accepts. One more gives the failure in DeepFlowNestingJustOver, where 1001
  // brackets stand alone. The brackets sit under an unknown key, so the limit covers content that
  // no field uses.
  std::string yaml = "node_name: n\nx: " + Repeat("[", 999) + Repeat("]", 999) + "\n";
  EXPECT_EQ(MustDecode(yaml).NodeName, "n");
}

// ---- bombs ----------------------------------------------------------------

// Each level merges the one below twice; naive expansion would visit 2^60
// mappings.
TEST(ConfigYaml, MergeBombResolvesOnce) {
  // The only level that holds real target keys; the 60 above it add nothing but merges and one
  // unknown key each.
  std::string yaml = "m0: &m0 {src: s, dst: d}\n";
  for (int i = 1; i <= 60; ++i) {
    std::string prev = "*m" + std::to_string(i - 1);
    // For i = 1 this writes m1: &m1 {<<: [*m0, *m0], k1: v}. Both items of the merge list name the
    // same mapping, so each level doubles the paths down to m0 while the text grows by a single
    // line.
    yaml += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: [" + prev + ", " + prev + "], k" +
            std::to_string(i) + ": v}\n";
  }
  yaml += "targets:\n  - <<: *m60\n    operator: o\n";
  // src and dst have to come up through all 60 levels, and operator is the target's own. There is
  // no time limit in the test: a decoder that expanded each path separately would simply not
  // finish.
  EXPECT_EQ(MustDecode(yaml).Targets, std::vector<MtrTarget>{T("s", "d", "", "o")});
}

// A long chain is walked without recursion.
TEST(ConfigYaml, LongMergeChain) {
  // The end of the chain and the only place dst is set, so the target below gets it only if every
  // link is followed.
  std::string yaml = "c0: &c0 {dst: deep}\n";
  for (int i = 1; i <= 100000; ++i) {
    // For i = 1 this writes c1: &c1 {<<: *c0}. Each line is nested just two levels deep, so the
    // limit of 1000 levels does not stop the document. The length lies in the aliases alone, and
    // one stack frame per link would mean 100000 of them.
    yaml += "c" + std::to_string(i) + ": &c" + std::to_string(i) + " {<<: *c" + std::to_string(i - 1) + "}\n";
  }
  yaml += "targets: [*c100000]\n";
  EXPECT_EQ(MustDecode(yaml).Targets, std::vector<MtrTarget>{T("", "deep")});
}

// One list of merged mappings used by many entries is combined once.
TEST(ConfigYaml, SharedMergeListManyUses) {
  // Builds one anchored list of 2001 mappings. The first 2000 each hold a different unknown key,
  // so none of them repeats another.
  std::string yaml = "l: &l [";
  for (int i = 0; i < 2000; ++i) yaml += "{k" + std::to_string(i) + ": v}, ";
  // dst sits in the very last mapping, so a reader that stopped early in the list would lose it.
  yaml += "{dst: last}]\ntargets:\n";
  // Each of the 2000 entries merges the same list. Going through it afresh every time would cost
  // about 2000 * 2001, some four million mapping visits, for a document of a few dozen kilobytes.
  yaml += Repeat("  - <<: *l\n", 2000);
  std::vector<MtrTarget> targets = MustDecode(yaml).Targets;
  // ASSERT, because back() on an empty vector is undefined, and an empty vector is what MustDecode
  // hands back when decoding fails.
  ASSERT_EQ(targets.size(), 2000u);
  EXPECT_EQ(targets.back(), T("", "last"));
}

// Repeating an aliased list under repeated `targets` keys multiplies the
// output; past a bound relative to the document it is refused.
TEST(ConfigYaml, TargetAliasBombRefused) {
  // The list holds 999 + 1 = 1000 aliases and is used 2000 times, which would make two million
  // targets out of roughly 28 kilobytes of text.
  std::string yaml =
      "t: &t {src: 10.0.0.1, dst: 10.0.0.2}\nl: &l [" + Repeat("*t, ", 999) + "*t]\n" + Repeat("targets: *l\n", 2000);
  // Calls the decoder directly, since MustDecode would record the expected refusal as a failure.
  Result<ConfigValues> result = DecodeConfigYaml(yaml);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "YAML error: document expands too much through aliases");
}

TEST(ConfigYaml, LongTextAliasBombRefused) {
  // The anchored text is 1 << 20 bytes, and each target would copy it into both src and dst. 1001
  // targets make about 2 gigabytes. That is far fewer targets than the 10000 accepted in
  // ModerateAliasUseAccepted, so the bound has to weigh the length of the copied text and not just
  // the number of entries.
  std::string yaml =
      "s: &s " + Repeat("x", 1 << 20) + "\nt: &t {src: *s, dst: *s}\n" + "targets: [" + Repeat("*t, ", 1000) + "*t]\n";
  Result<ConfigValues> result = DecodeConfigYaml(yaml);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "YAML error: document expands too much through aliases");
}

// Moderate sharing is ordinary use, not a bomb.
TEST(ConfigYaml, ModerateAliasUseAccepted) {
  // 100 aliases used 100 times give 10000 targets from under 2 kilobytes. Together with
  // TargetAliasBombRefused this fences in the bound from both sides: tightening it too far fails
  // here, loosening it too far fails there.
  std::string yaml =
      "t: &t {src: 10.0.0.1, dst: 10.0.0.2}\nl: &l [" + Repeat("*t, ", 99) + "*t]\n" + Repeat("targets: *l\n", 100);
  EXPECT_EQ(MustDecode(yaml).Targets.size(), 10000u);
}

// Whatever bytes arrive, decoding returns.
TEST(ConfigYaml, GarbageNeverCrashes) {
  // A fixed seed gives the same 2000 documents on every run, so a crash can be reproduced.
  uint32_t seed = 12345;
  auto next = [&seed] {
    // A linear congruential step. The arithmetic is unsigned and wraps modulo 2^32, which is well
    // defined; a signed seed would overflow.
    seed = seed * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the low bits of a generator with a power-of-two modulus repeat
    // after very short cycles.
    return static_cast<char>(seed >> 16);
  };
  // Fragments that mean something to a YAML parser, so that random sequences get past the first
  // characters into anchors, merges, block text and the targets list. There are 20 of them, and
  // the modulus below has to change along with the count.
  const std::string pieces[] = {"[",  "]", "{",  "}",  ":", "- ",        "&a ",   "*a ", "<<: ", "\n",
                                "  ", "'", "\"", "!!", "#", "targets: ", "---\n", ",",   "?",    "|"};
  for (int round = 0; round < 2000; ++round) {
    std::string yaml;
    // Lengths run from 1 to 200 and start over every 200 rounds. As odd rounds use raw bytes and
    // even ones use fragments, the raw documents have the even lengths 2 to 200 and the fragment
    // documents the odd lengths 1 to 199, counted in fragments.
    int length = 1 + round % 200;
    for (int i = 0; i < length; ++i) {
      char c = next();
      // The cast keeps the index from going negative where char is signed: the byte 0xFF would be
      // -1, and -1 % 20 is -1, while as unsigned it is 255 and 255 % 20 = 15 picks "targets: ".
      // The raw branch can also add zero bytes, which std::string keeps.
      yaml += (round % 2) ? std::string(1, c) : pieces[static_cast<unsigned char>(c) % 20];
    }
    (void)DecodeConfigYaml(yaml);  // only that it returns counts here, not what it decides
  }
}

}  // namespace
