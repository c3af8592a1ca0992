// Composes the node graph of the first YAML document from libyaml's event
// stream, without recursion: open collections live on an explicit stack.
#include "config/yaml_graph.h"

#include <yaml.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>
#include <utility>

namespace {

// Pulls events from libyaml one at a time and turns scalars and collections into nodes of a flat
// array, linked by index. A start event pushes a collection, its children attach to the top of the
// stack, and the end event moves it into the array and attaches it to its parent. Anchors are
// recorded on the way, so an alias links an index that already exists. The wrappers free libyaml's
// parser and events on every exit, exceptions included. The parser reads the caller's text in
// place, so that text must outlive it.
class YamlParser {
 public:
  explicit YamlParser(std::string_view text) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_) {
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
  }
  ~YamlParser() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  YamlParser(const YamlParser&) = delete;
  YamlParser& operator=(const YamlParser&) = delete;

  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_;
  bool ok_ = false;
};

class YamlEvent {
 public:
  YamlEvent() { std::memset(&event_, 0, sizeof event_); }
  ~YamlEvent() {
    if (filled_) yaml_event_delete(&event_);
  }
  YamlEvent(const YamlEvent&) = delete;
  YamlEvent& operator=(const YamlEvent&) = delete;

  // Call once per object: a second call would overwrite the event without freeing it. After a
  // failure there is nothing to delete.
  bool Parse(yaml_parser_t* parser) {
    filled_ = yaml_parser_parse(parser, &event_) != 0;
    return filled_;
  }
  const yaml_event_t& get() const { return event_; }

 private:
  yaml_event_t event_;
  bool filled_ = false;
};

Error YamlError(std::string_view detail) { return Error("YAML error: " + std::string(detail)); }

Error YamlErrorAtLine(size_t line, std::string_view detail) {
  return YamlError("line " + std::to_string(line) + ": " + std::string(detail));
}

Error ParserError(const yaml_parser_t& parser, std::string_view text) {
  const char* problem = parser.problem ? parser.problem : "unknown problem";
  switch (parser.error) {
    case YAML_MEMORY_ERROR:
      return YamlError("out of memory");
    case YAML_READER_ERROR: {
      // The reader only knows a byte offset; in UTF-8 input the line follows.
      if (parser.encoding != YAML_UTF8_ENCODING) return YamlError(problem);
      size_t end = std::min(parser.problem_offset, text.size());
      size_t line = 1 + std::count(text.begin(), text.begin() + end, '\n');
      return YamlErrorAtLine(line, problem);
    }
    case YAML_SCANNER_ERROR:
    case YAML_PARSER_ERROR:
      // libyaml counts lines from 0, messages from 1.
      return YamlErrorAtLine(parser.problem_mark.line + 1, problem);
    default:
      return YamlError(problem);
  }
}

YamlTag TagOf(const yaml_char_t* raw) {
  if (raw == nullptr) return YamlTag::kNone;
  std::string_view tag(reinterpret_cast<const char*>(raw));
  if (tag == "!") return YamlTag::kNonSpecific;
  if (tag == YAML_STR_TAG) return YamlTag::kStr;
  if (tag == YAML_INT_TAG) return YamlTag::kInt;
  if (tag == YAML_FLOAT_TAG) return YamlTag::kFloat;
  if (tag == YAML_NULL_TAG) return YamlTag::kNull;
  if (tag == YAML_BOOL_TAG) return YamlTag::kBool;
  if (tag == "tag:yaml.org,2002:merge") return YamlTag::kMerge;
  return YamlTag::kOther;
}

std::string TextOf(const yaml_char_t* raw) {
  return raw ? std::string(reinterpret_cast<const char*>(raw)) : std::string();
}

// Where an anchor points. An anchor is defined where it is written, so it
// already names a collection whose end has not been read yet; an alias to
// such an open collection would make the graph cyclic and is refused.
struct AnchorTarget {
  bool open = false;
  size_t id = 0;  // the open collection's id, or the finished node's index
};

class Composer {
 public:
  Result<YamlGraph> Run(std::string_view text) {
    YamlParser parser(text);
    if (!parser.ok()) return YamlError("out of memory");
    for (;;) {
      YamlEvent event;
      if (!event.Parse(parser.get())) return ParserError(*parser.get(), text);
      const yaml_event_t& e = event.get();
      size_t line = e.start_mark.line + 1;
      switch (e.type) {
        case YAML_STREAM_END_EVENT:
        // Stops at the end of the first document, so later ones are not composed. Text without a
        // document reaches the stream end first and returns the graph with no node added.
        case YAML_DOCUMENT_END_EVENT:
          return std::move(graph_);
        case YAML_SCALAR_EVENT:
          AddScalar(e, line);
          break;
        case YAML_SEQUENCE_START_EVENT:
          if (Status s = Open(YamlKind::kSequence, e.data.sequence_start.anchor, e.data.sequence_start.tag, line);
              !s.ok()) {
            return s.error();
          }
          break;
        case YAML_MAPPING_START_EVENT:
          if (Status s = Open(YamlKind::kMapping, e.data.mapping_start.anchor, e.data.mapping_start.tag, line);
              !s.ok()) {
            return s.error();
          }
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          Close();
          break;
        case YAML_ALIAS_EVENT:
          if (Status s = AddAlias(TextOf(e.data.alias.anchor), line); !s.ok()) return s.error();
          break;
        default:
          break;
      }
    }
  }

 private:
  struct OpenCollection {
    YamlNode node;
    std::string anchor;
    size_t id;
  };

  // With nothing open, the node is the document's root. A mapping's children arrive as key, value,
  // key, value, in event order.
  void Attach(size_t index) {
    if (open_.empty()) {
      graph_.root = index;
    } else {
      open_.back().node.children.push_back(index);
    }
  }

  // Children are finished before their parent, so they have lower indices: "[a, b]" stores a at 0,
  // b at 1 and the sequence at 2, which becomes the root.
  size_t Finish(YamlNode node) {
    graph_.nodes.push_back(std::move(node));
    return graph_.nodes.size() - 1;
  }

  void AddScalar(const yaml_event_t& e, size_t line) {
    YamlNode node;
    node.kind = YamlKind::kScalar;
    node.tag = TagOf(e.data.scalar.tag);
    // Keeps true and "true" apart, whose values are otherwise the same text.
    node.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
    node.line = line;
    // Copies by length because an escaped NUL in a quoted scalar would cut a C string short.
    node.value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
    size_t index = Finish(std::move(node));
    // Reusing an anchor name replaces its entry, so an alias means the latest definition before
    // it.
    if (e.data.scalar.anchor) anchors_[TextOf(e.data.scalar.anchor)] = {false, index};
    Attach(index);
  }

  Status Open(YamlKind kind, const yaml_char_t* anchor, const yaml_char_t* tag, size_t line) {
    // Checked before the push, so at most kMaxYamlDepth collections are open at once; scalars do
    // not count.
    if (open_.size() >= kMaxYamlDepth) {
      return YamlErrorAtLine(line, "document nested deeper than " + std::to_string(kMaxYamlDepth) + " levels");
    }
    OpenCollection collection{YamlNode{}, TextOf(anchor), nextOpenId_++};
    collection.node.kind = kind;
    collection.node.tag = TagOf(tag);
    collection.node.line = line;
    // Registered before any child is read, so that an alias inside the collection finds it open
    // and is refused.
    if (anchor) anchors_[collection.anchor] = {true, collection.id};
    open_.push_back(std::move(collection));
    return Status::Ok();
  }

  void Close() {
    if (open_.empty()) return;
    OpenCollection collection = std::move(open_.back());
    // Popped before Attach runs, or the collection would become its own child instead of its
    // parent's.
    open_.pop_back();
    size_t index = Finish(std::move(collection.node));
    if (!collection.anchor.empty()) {
      auto it = anchors_.find(collection.anchor);
      // A later anchor of the same name inside the collection takes precedence.
      if (it != anchors_.end() && it->second.open && it->second.id == collection.id) {
        it->second = {false, index};
      }
    }
    Attach(index);
  }

  Status AddAlias(const std::string& anchor, size_t line) {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) return YamlErrorAtLine(line, "unknown anchor '" + anchor + "' referenced");
    if (it->second.open) {
      return YamlErrorAtLine(line, "anchor '" + anchor + "' referenced inside its own node");
    }
    // Adds no node, only another link to the same index. A node can therefore have several
    // parents, and a walk over children may meet it more than once.
    Attach(it->second.id);
    return Status::Ok();
  }

  YamlGraph graph_;
  std::vector<OpenCollection> open_;
  std::unordered_map<std::string, AnchorTarget> anchors_;
  size_t nextOpenId_ = 0;
};

}  // namespace

Result<YamlGraph> ComposeFirstYamlDocument(std::string_view text) {
  // libyaml reports its own failed allocations through error codes, while strings and containers
  // throw; both end in the same message.
  try {
    return Composer().Run(text);
  } catch (const std::bad_alloc&) {
    return YamlError("out of memory");
  }
}
