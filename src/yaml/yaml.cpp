// The YAML node tree, read from libyaml's parser events and written through its emitter.
#include "yaml/yaml.h"

#include <fmt/format.h>
#include <yaml.h>

#include <algorithm>
#include <climits>
#include <map>
#include <utility>

namespace tarnwick::yaml {

namespace {

// Bounds that keep a hostile document from exhausting the stack or memory: nesting depth of
// the recursive builder, and nodes in total with alias copies counted.
constexpr int MAX_DEPTH = 256;
constexpr std::size_t MAX_NODES = 100'000;

// Tags are compared in the long form libyaml delivers: a "!!str" in the source arrives here
// already expanded.
constexpr std::string_view TAG_STR = "tag:yaml.org,2002:str";
constexpr std::string_view TAG_NULL = "tag:yaml.org,2002:null";
constexpr std::string_view TAG_BOOL = "tag:yaml.org,2002:bool";
constexpr std::string_view TAG_INT = "tag:yaml.org,2002:int";
constexpr std::string_view TAG_FLOAT = "tag:yaml.org,2002:float";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex_digit(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_octal_digit(char c) {
    return c >= '0' && c <= '7';
}

// An empty text fails, unlike with std::all_of; this is what rejects a bare "0x", "0o" or "+" as
// an integer.
bool all_of(std::string_view s, bool (*pred)(char)) {
    return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

// [-+]?[0-9]+ | 0o[0-7]+ | 0x[0-9a-fA-F]+
bool looks_like_int(std::string_view s) {
    // The prefixes are tested before the sign is removed, so they take no sign: "0x1F" is an
    // integer, while "-0x1F" reaches the decimal test, fails at the "x" and ends up as a text.
    if (s.starts_with("0o")) return all_of(s.substr(2), is_octal_digit);
    if (s.starts_with("0x")) return all_of(s.substr(2), is_hex_digit);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    return all_of(s, is_digit);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? | [-+]?\.(inf|Inf|INF) | \.nan|\.NaN|\.NAN
bool looks_like_float(std::string_view s) {
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
    // ".nan" was tested before the sign is dropped and the infinities are tested after it, so
    // "-.inf" is a number but "-.nan" is a text.
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
    std::size_t i = 0;
    // Moves the shared position past a run of digits and returns its length, so each caller can
    // tell whether any digit was there.
    auto digits = [&] {
        std::size_t start = i;
        while (i < s.size() && is_digit(s[i])) ++i;
        return i - start;
    };
    std::size_t whole = digits();
    std::size_t fraction = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        fraction = digits();
        // One side of the point may lack digits, not both: "1." and ".5" pass, "." does not.
        if (whole == 0 && fraction == 0) return false;
    } else if (whole == 0) {
        return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        if (digits() == 0) return false;
    }
    // Leftover characters mean no number: "1.2.3" stops at the second point, position 3 of 5, and
    // fails.
    return i == s.size();
}

// The spellings are matched exactly, so "yes", "on" and "nULL" stay texts. An empty text counts as
// null, which is how "key:" without a value gets its type.
ScalarType resolve_plain(std::string_view s) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return ScalarType::Null;
    if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
        return ScalarType::Bool;
    }
    // Integers go first because the float pattern accepts plain digits too; in the other order
    // "42" would become a float.
    if (looks_like_int(s)) return ScalarType::Int;
    if (looks_like_float(s)) return ScalarType::Float;
    return ScalarType::String;
}

// Counts the node itself and everything below it, keys as well as values: a mapping with one
// scalar entry gives 3.
std::size_t count_nodes(const Node& node) {
    std::size_t n = 1;
    for (const auto& item : node.items) n += count_nodes(item);
    for (const auto& entry : node.entries) n += count_nodes(entry.key) + count_nodes(entry.value);
    return n;
}

// A null pointer, libyaml's way of saying that no tag was written, becomes the empty string that
// Node::tag uses for the same thing.
std::string to_text(const yaml_char_t* s) {
    return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
}

// libyaml counts lines and columns from 0, while a Mark counts from 1.
Mark to_mark(const yaml_mark_t& m) {
    return Mark{m.line + 1, m.column + 1};
}

ScalarStyle from_libyaml(yaml_scalar_style_t style) {
    switch (style) {
        case YAML_SINGLE_QUOTED_SCALAR_STYLE:
            return ScalarStyle::SingleQuoted;
        case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
            return ScalarStyle::DoubleQuoted;
        case YAML_LITERAL_SCALAR_STYLE:
            return ScalarStyle::Literal;
        case YAML_FOLDED_SCALAR_STYLE:
            return ScalarStyle::Folded;
        default:
            return ScalarStyle::Plain;
    }
}

yaml_scalar_style_t to_libyaml(ScalarStyle style) {
    switch (style) {
        case ScalarStyle::SingleQuoted:
            return YAML_SINGLE_QUOTED_SCALAR_STYLE;
        case ScalarStyle::DoubleQuoted:
            return YAML_DOUBLE_QUOTED_SCALAR_STYLE;
        case ScalarStyle::Literal:
            return YAML_LITERAL_SCALAR_STYLE;
        case ScalarStyle::Folded:
            return YAML_FOLDED_SCALAR_STYLE;
        case ScalarStyle::Plain:
            break;
    }
    // Plain when libyaml can write the text plainly, quoted otherwise.
    return YAML_ANY_SCALAR_STYLE;
}

// One parser event, released when it goes out of scope.
class Event {
  public:
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event() { reset(); }

    // Safe to repeat, since the flag lets each filled event be deleted once only.
    void reset() {
        if (live_) yaml_event_delete(&ev_);
        live_ = false;
    }
    // Releases the previous event before its storage is handed out for refilling, which lets one
    // Event serve a whole loop. The new content is not owned until mark_live() is called, so a
    // failed parse leaves nothing to delete.
    yaml_event_t* receive() {
        reset();
        return &ev_;
    }
    void mark_live() { live_ = true; }
    const yaml_event_t& get() const { return ev_; }
    yaml_event_type_t type() const { return ev_.type; }
    Mark mark() const { return to_mark(ev_.start_mark); }

  private:
    yaml_event_t ev_{};
    bool live_ = false;
};

// Turns libyaml's event stream into a Node tree by recursive descent. Serves one document() call,
// since the input position, the node count and the known anchors all live in the object. The input
// is not copied by libyaml, so the text must stay alive as long as the parser.
class Parser {
  public:
    explicit Parser(std::string_view text) {
        ok_ = yaml_parser_initialize(&parser_) != 0;
        if (ok_) {
            yaml_parser_set_input_string(
                &parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        }
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
    ~Parser() {
        // A parser that failed to initialize must not be deleted.
        if (ok_) yaml_parser_delete(&parser_);
    }

    // Walks the fixed event order: stream start, document start, the root's events, document end,
    // stream end. A stream end in second place means there was no document, and a document start
    // after the first document's end means there is another one.
    Result<Node> document() {
        if (!ok_) return fail("out of memory while starting the YAML reader");
        Event ev;
        if (auto r = pull(ev); !r) return fail(r.error());  // stream start
        if (auto r = pull(ev); !r) return fail(r.error());
        if (ev.type() == YAML_STREAM_END_EVENT) {
            return fail("no YAML document found (the text is empty or holds only comments)",
                        ErrorKind::InvalidInput);
        }
        // The event held so far is the document start; this pull brings the root's first event,
        // which node() expects to find already read.
        if (auto r = pull(ev); !r) return fail(r.error());
        auto root = node(ev, 0);
        if (!root) return root;
        if (auto r = pull(ev); !r) return fail(r.error());  // document end
        if (auto r = pull(ev); !r) return fail(r.error());
        if (ev.type() == YAML_DOCUMENT_START_EVENT) {
            return fail("more than one YAML document: a second one starts" + at(ev.mark()),
                        ErrorKind::InvalidInput);
        }
        return root;
    }

  private:
    Result<void> pull(Event& ev) {
        if (!yaml_parser_parse(&parser_, ev.receive())) return fail(error());
        ev.mark_live();
        return {};
    }

    // Reads the failure out of the parser's own fields, so it must be called before the parser is
    // used again. Running out of memory is kept apart from InvalidInput because the text is not to
    // blame.
    Error error() const {
        const std::string problem = parser_.problem ? parser_.problem : "unknown YAML error";
        switch (parser_.error) {
            case YAML_MEMORY_ERROR:
                return Error("out of memory while reading YAML");
            case YAML_READER_ERROR:
                // Reader errors concern raw bytes and come with a byte offset instead of a line
                // and column. A value of -1 means that there is no offending character to show;
                // otherwise it is printed in hexadecimal, 27 as "#1B".
                if (parser_.problem_value != -1) {
                    return Error(fmt::format("{}: #{:X} at byte {}", problem, parser_.problem_value,
                                             parser_.problem_offset),
                                 ErrorKind::InvalidInput);
                }
                return Error(fmt::format("{} at byte {}", problem, parser_.problem_offset),
                             ErrorKind::InvalidInput);
            default:
                break;
        }
        std::string text = problem + at(to_mark(parser_.problem_mark));
        if (parser_.context)
            text += fmt::format(", {}{}", parser_.context, at(to_mark(parser_.context_mark)));
        return Error(std::move(text), ErrorKind::InvalidInput);
    }

    // Adds to the running total and fails once it passes the limit: exactly 100,000 nodes are
    // accepted, one more is not.
    Result<void> count(std::size_t n, const Mark& mark) {
        nodes_ += n;
        if (nodes_ > MAX_NODES) {
            return fail(fmt::format("document too large: more than {} nodes (aliases expanded){}",
                                    MAX_NODES, at(mark)),
                        ErrorKind::InvalidInput);
        }
        return {};
    }

    void remember(const yaml_char_t* anchor, const Node& node) {
        if (!anchor) return;
        // Stores a copy with its size, so that an alias can be charged before it is expanded. An
        // anchor name used again replaces the earlier node, and later aliases get the newer one.
        anchors_[to_text(anchor)] = Anchored{node, count_nodes(node)};
    }

    // Builds the node that starts with `ev` (already pulled), pulling the events it spans.
    Result<Node> node(const Event& ev, int depth) {
        // The root has depth 0, so 256 nested lists around a scalar pass, with the scalar at depth
        // 256, while 257 lists put it at 257 and fail.
        if (depth > MAX_DEPTH) {
            return fail(fmt::format("nesting deeper than {} levels{}", MAX_DEPTH, at(ev.mark())),
                        ErrorKind::InvalidInput);
        }
        const yaml_event_t& e = ev.get();
        Node out;
        out.mark = ev.mark();
        switch (e.type) {
            case YAML_ALIAS_EVENT: {
                auto it = anchors_.find(to_text(e.data.alias.anchor));
                if (it == anchors_.end()) {
                    return fail(fmt::format("unknown anchor '{}'{}", to_text(e.data.alias.anchor),
                                            at(out.mark)),
                                ErrorKind::InvalidInput);
                }
                // An alias costs as much as the subtree it stands for: for an anchored list of
                // three scalars each alias adds 4. Charging before the copy stops a small text
                // with many aliases from growing into a huge tree.
                if (auto r = count(it->second.size, out.mark); !r) return fail(r.error());
                // The copy keeps the mark of the anchored node, so later messages about it point
                // to the anchor's place and not to the alias.
                return it->second.node;
            }
            case YAML_SCALAR_EVENT: {
                if (auto r = count(1, out.mark); !r) return fail(r.error());
                out.kind = Node::Kind::Scalar;
                out.style = from_libyaml(e.data.scalar.style);
                out.tag = to_text(e.data.scalar.tag);
                // The length is passed along because an escape in double quotes can put a zero
                // byte inside the text, where a C string would end.
                out.text.assign(reinterpret_cast<const char*>(e.data.scalar.value),
                                e.data.scalar.length);
                remember(e.data.scalar.anchor, out);
                return out;
            }
            case YAML_SEQUENCE_START_EVENT: {
                if (auto r = count(1, out.mark); !r) return fail(r.error());
                out.kind = Node::Kind::Sequence;
                out.tag = to_text(e.data.sequence_start.tag);
                // Children need an Event of their own: the caller's still holds this list's start
                // event, whose anchor is read after the loop.
                Event child;
                for (;;) {
                    if (auto r = pull(child); !r) return fail(r.error());
                    if (child.type() == YAML_SEQUENCE_END_EVENT) break;
                    auto item = node(child, depth + 1);
                    if (!item) return item;
                    out.items.push_back(std::move(*item));
                }
                // The anchor is recorded only when the list is complete, so an alias to it from
                // within is reported as unknown and no node can contain itself.
                remember(e.data.sequence_start.anchor, out);
                return out;
            }
            case YAML_MAPPING_START_EVENT: {
                if (auto r = count(1, out.mark); !r) return fail(r.error());
                out.kind = Node::Kind::Mapping;
                out.tag = to_text(e.data.mapping_start.tag);
                Event child;
                for (;;) {
                    if (auto r = pull(child); !r) return fail(r.error());
                    if (child.type() == YAML_MAPPING_END_EVENT) break;
                    auto key = node(child, depth + 1);
                    if (!key) return key;
                    // The key has been copied into its Node, so its event can be overwritten. A
                    // value event always follows, since libyaml supplies an empty plain scalar for
                    // "key:".
                    if (auto r = pull(child); !r) return fail(r.error());
                    auto value = node(child, depth + 1);
                    if (!value) return value;
                    out.entries.push_back(MapEntry{std::move(*key), std::move(*value)});
                }
                remember(e.data.mapping_start.anchor, out);
                return out;
            }
            default:
                return fail("unexpected YAML event" + at(out.mark), ErrorKind::InvalidInput);
        }
    }

    // An anchored node with its node count, both taken when the node was completed.
    struct Anchored {
        Node node;
        std::size_t size = 0;
    };

    yaml_parser_t parser_{};
    bool ok_ = false;
    std::size_t nodes_ = 0;
    std::map<std::string, Anchored> anchors_;
};

// The reverse of Parser: feeds a Node tree to libyaml as events and gathers the output in a
// string. Serves one document() call, which moves the string out at the end.
class Emitter {
  public:
    Emitter() {
        ok_ = yaml_emitter_initialize(&emitter_) != 0;
        if (!ok_) return;
        // libyaml keeps the address of out_, so the object must stay where it is; the deleted copy
        // operations ensure that.
        yaml_emitter_set_output(&emitter_, &Emitter::write, &out_);
        yaml_emitter_set_unicode(&emitter_, 1);
        yaml_emitter_set_indent(&emitter_, 2);
        // No folding of long texts (URLs, tokens stay on one line).
        yaml_emitter_set_width(&emitter_, -1);
        yaml_emitter_set_break(&emitter_, YAML_LN_BREAK);
    }
    Emitter(const Emitter&) = delete;
    Emitter& operator=(const Emitter&) = delete;
    ~Emitter() {
        if (ok_) yaml_emitter_delete(&emitter_);
    }

    // Sends the events in the order libyaml demands: stream start, document start, the nodes, then
    // both ends. The first failure ends the work, and no partial text is returned.
    Result<std::string> document(const Node& root) {
        if (!ok_) return fail("out of memory while starting the YAML writer");
        yaml_event_t ev;
        yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
        if (auto r = emit(ev); !r) return fail(r.error());
        // The final 1 marks the document start as implicit, so no "---" line is asked for.
        yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
        if (auto r = emit(ev); !r) return fail(r.error());
        if (auto r = node(root); !r) return fail(r.error());
        yaml_document_end_event_initialize(&ev, 1);
        if (auto r = emit(ev); !r) return fail(r.error());
        yaml_stream_end_event_initialize(&ev);
        if (auto r = emit(ev); !r) return fail(r.error());
        // libyaml writes through a buffer of its own; the text is complete only after the flush.
        if (!yaml_emitter_flush(&emitter_)) return fail(error());
        return std::move(out_);
    }

  private:
    // libyaml's output callback: returning 1 reports success, 0 would make the emitter fail.
    static int write(void* data, unsigned char* buffer, std::size_t size) {
        static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
        return 1;
    }

    Error error() const {
        return Error(emitter_.problem ? fmt::format("YAML writer: {}", emitter_.problem)
                                      : std::string("YAML writer failed"));
    }

    Result<void> emit(yaml_event_t& ev) {
        // The emitter takes the event over, also when it fails.
        if (!yaml_emitter_emit(&emitter_, &ev)) return fail(error());
        return {};
    }

    // Writes a node and its children depth first. No anchors are passed, so a subtree that came
    // from an alias is written out in full at each place.
    Result<void> node(const Node& n) {
        const auto* tag =
            n.tag.empty() ? nullptr : reinterpret_cast<const yaml_char_t*>(n.tag.c_str());
        // Without a tag, libyaml may leave it implied; with one, the 0 makes it appear in the
        // output, so an explicit type survives a read and write.
        const int implicit = n.tag.empty() ? 1 : 0;
        yaml_event_t ev;
        switch (n.kind) {
            case Node::Kind::Scalar: {
                // libyaml takes the length as an int and treats a negative one as "measure up to
                // the zero byte", so a size that does not fit must be stopped before the cast.
                if (n.text.size() > static_cast<std::size_t>(INT_MAX)) {
                    return fail("YAML writer: text too long");
                }
                if (!yaml_scalar_event_initialize(
                        &ev, nullptr, tag, reinterpret_cast<const yaml_char_t*>(n.text.data()),
                        static_cast<int>(n.text.size()), implicit, implicit, to_libyaml(n.style))) {
                    return fail("YAML writer: a text is not valid UTF-8");
                }
                return emit(ev);
            }
            case Node::Kind::Sequence: {
                yaml_sequence_start_event_initialize(&ev, nullptr, tag, implicit,
                                                     YAML_BLOCK_SEQUENCE_STYLE);
                if (auto r = emit(ev); !r) return r;
                for (const auto& item : n.items) {
                    if (auto r = node(item); !r) return r;
                }
                yaml_sequence_end_event_initialize(&ev);
                return emit(ev);
            }
            case Node::Kind::Mapping: {
                yaml_mapping_start_event_initialize(&ev, nullptr, tag, implicit,
                                                    YAML_BLOCK_MAPPING_STYLE);
                if (auto r = emit(ev); !r) return r;
                for (const auto& entry : n.entries) {
                    if (auto r = node(entry.key); !r) return r;
                    if (auto r = node(entry.value); !r) return r;
                }
                yaml_mapping_end_event_initialize(&ev);
                return emit(ev);
            }
        }
        return {};
    }

    yaml_emitter_t emitter_{};
    bool ok_ = false;
    std::string out_;
};

}  // namespace

bool Node::is_empty_plain() const {
    return kind == Kind::Scalar && style == ScalarStyle::Plain && tag.empty() && text.empty();
}

// An explicit standard tag is looked at first, then the style, and the content last: a quoted "12"
// is a text, yet with the tag "!!int" it is an integer. Other tags are passed over, so "!x 12"
// still resolves by its content.
ScalarType Node::resolve() const {
    // Lists and mappings also give String here, so callers must check the kind first, as
    // is_string() does.
    if (kind != Kind::Scalar) return ScalarType::String;
    if (tag == TAG_STR || tag == "!") return ScalarType::String;
    if (tag == TAG_NULL) return ScalarType::Null;
    if (tag == TAG_BOOL) return ScalarType::Bool;
    if (tag == TAG_INT) return ScalarType::Int;
    if (tag == TAG_FLOAT) return ScalarType::Float;
    if (style != ScalarStyle::Plain) return ScalarType::String;
    return resolve_plain(text);
}

Node Node::string(std::string text) {
    // Double quotes read back as a text whatever the content (numbers, "null", "", line
    // breaks), and give the saved file one consistent look.
    Node n;
    n.style = ScalarStyle::DoubleQuoted;
    n.text = std::move(text);
    return n;
}

// The default style is plain, so the digits resolve to Int when read back; in quotes they would be
// a text.
Node Node::integer(std::uint64_t value) {
    Node n;
    n.text = std::to_string(value);
    return n;
}

// Spells the word out, so is_empty_plain() is false for this node and describe() says "null" and
// not "an empty value".
Node Node::null() {
    Node n;
    n.text = "null";
    return n;
}

Node Node::mapping() {
    Node n;
    n.kind = Kind::Mapping;
    return n;
}

// Does not look for an existing key: adding the same one twice leaves two entries in call order.
// Returns the node itself, so calls can be chained.
Node& Node::add(std::string key, Node value) {
    Node k;
    k.text = std::move(key);
    entries.push_back(MapEntry{std::move(k), std::move(value)});
    return *this;
}

std::string describe(const Node& node) {
    // Lists and mappings are handled before resolve() is asked, as it would report them as texts.
    switch (node.kind) {
        case Node::Kind::Sequence:
            return "a list";
        case Node::Kind::Mapping:
            return "a mapping";
        case Node::Kind::Scalar:
            break;
    }
    switch (node.resolve()) {
        case ScalarType::Null:
            return node.text.empty() ? "an empty value" : "null";
        case ScalarType::Bool:
            return fmt::format("the boolean {}", node.text);
        case ScalarType::Int:
            return fmt::format("the integer {}", node.text);
        case ScalarType::Float:
            return fmt::format("the number {}", node.text);
        case ScalarType::String:
            break;
    }
    return fmt::format("the text \"{}\"", node.text);
}

std::string at(const Mark& mark) {
    return fmt::format(" at line {} column {}", mark.line, mark.column);
}

Result<Node> parse_document(std::string_view text) {
    // The parser lives only for this statement; the returned tree owns copies of its texts, so
    // `text` may go away afterwards.
    return Parser(text).document();
}

Result<std::string> emit(const Node& root) {
    return Emitter().document(root);
}

}  // namespace tarnwick::yaml
