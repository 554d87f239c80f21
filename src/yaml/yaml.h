// yaml/: the YAML layer over libyaml (this header). It includes nothing of the agent's own but
// command-core/.
//
// A small YAML layer over libyaml's event API: a node tree that keeps what typed readers need
// (mapping order, scalar style, explicit tags, empty-versus-null, source positions) and a
// block-style writer whose texts always read back as texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "command-core/result.h"

namespace tarnwick::yaml {

/// How a scalar was written in the source (or how it is to be written).
enum class ScalarStyle { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

/// What a scalar means under the YAML 1.2 core schema.
enum class ScalarType { Null, Bool, Int, Float, String };

/// A position in the source text, 1-based.
struct Mark {
    std::size_t line = 0;
    std::size_t column = 0;
};

struct MapEntry;

/// One node of a parsed document. Aliases are resolved into copies of their anchored nodes.
struct Node {
    enum class Kind { Scalar, Sequence, Mapping };

    Kind kind = Kind::Scalar;
    ScalarStyle style = ScalarStyle::Plain;
    /// The explicit tag in full form ("tag:yaml.org,2002:str"); empty when none was written.
    std::string tag;
    /// The scalar's text (escapes and folding already applied).
    std::string text;
    std::vector<Node> items;
    /// Mapping entries in source order; duplicate keys are kept.
    std::vector<MapEntry> entries;
    Mark mark;

    bool is_scalar() const { return kind == Kind::Scalar; }
    bool is_sequence() const { return kind == Kind::Sequence; }
    bool is_mapping() const { return kind == Kind::Mapping; }

    /// A plain, untagged scalar with no text: "key:" with nothing after the colon.
    bool is_empty_plain() const;
    /// The scalar's type under the core schema: quoted and block scalars are texts, plain ones
    /// are resolved by their content, an explicit standard tag wins.
    ScalarType resolve() const;
    /// A scalar whose core-schema type is a text.
    bool is_string() const { return is_scalar() && resolve() == ScalarType::String; }

    /// A scalar that reads back as exactly `text` of type text.
    static Node string(std::string text);
    /// A plain scalar holding a decimal integer.
    static Node integer(std::uint64_t value);
    /// The plain scalar "null".
    static Node null();
    static Node mapping();
    /// Appends an entry with a text key (mappings only).
    Node& add(std::string key, Node value);
};

struct MapEntry {
    Node key;
    Node value;
};

/// Short description of a node for error texts: "null", "a mapping", "the text \"x\"", ...
std::string describe(const Node& node);

/// " at line L column C".
std::string at(const Mark& mark);

/// Parses text that must hold exactly one YAML document and returns its root. No document
/// (empty text, only comments) and a second document are errors; a lone "---" gives an empty
/// plain scalar. Errors carry libyaml's problem text and position.
Result<Node> parse_document(std::string_view text);

/// Writes `root` as a block-style YAML document. Plain scalars are written plainly when
/// libyaml can, else quoted; other styles are honoured. Fails on invalid UTF-8.
Result<std::string> emit(const Node& root);

}  // namespace tarnwick::yaml
