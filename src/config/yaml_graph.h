// The first document of a YAML stream as a graph of nodes, composed from
// libyaml's events. An alias is not a node of its own: it stands for the
// node its anchor marks, so a shared subtree is stored once and a document
// never yields more nodes than it has events, however its aliases fan out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

enum class YamlKind : uint8_t { kScalar, kSequence, kMapping };

// The explicit tags the configuration reader tells apart; kNone means the
// node carried no tag and resolves by its form.
enum class YamlTag : uint8_t { kNone, kNonSpecific, kStr, kInt, kFloat, kNull, kBool, kMerge, kOther };

struct YamlNode {
  YamlKind kind = YamlKind::kScalar;
  YamlTag tag = YamlTag::kNone;
  // A scalar written without quotes and without a block indicator.
  bool plain = false;
  // 1-based line where the node starts.
  size_t line = 0;
  // Scalars only: the value exactly as the reader delivered it.
  std::string value;
  // Sequences: the items. Mappings: key, value, key, value, ... in file order.
  std::vector<size_t> children;
};

struct YamlGraph {
  // Every node refers only to nodes with smaller indices (children and
  // aliased nodes end before the node that holds them), so a walk in index
  // order always finds what a node refers to already visited.
  std::vector<YamlNode> nodes;
  // Absent for a stream without a document (empty, or comments only).
  std::optional<size_t> root;
};

// Documents nested deeper than this are refused rather than walked.
constexpr size_t kMaxYamlDepth = 1000;

// Reads the first document of `text`; anything after its end is not read.
// Errors are "YAML error: ..." texts, with the line where it is known:
// a malformed stream, an alias to an undefined anchor, an alias inside the
// node its anchor marks, nesting deeper than kMaxYamlDepth.
Result<YamlGraph> ComposeFirstYamlDocument(std::string_view text);
