// Tests of the YAML node tree: documents, styles, empty versus null, resolution, limits, and
// that the writer's texts read back as the same texts.
#include "yaml/yaml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::yaml {
namespace {

// The key b appears twice on purpose: a duplicate must survive as an entry of its own in source
// order, neither merged with the first nor refused, which is why seven entries are expected.
TEST(YamlParse, KeepsMappingOrderStylesAndPositions) {
    auto root = parse_document(
        "b: plain\n"
        "a: 'single'\n"
        "c: \"double\"\n"
        "d:\n"
        "e: null\n"
        "f: [1, two]\n"
        "b: again\n");
    ASSERT_TRUE(root) << root.error().text();
    ASSERT_TRUE(root->is_mapping());
    // ASSERT rather than EXPECT, because the checks below index entries up to 6 and must not run
    // on a shorter list.
    ASSERT_EQ(root->entries.size(), 7u);
    std::vector<std::string> keys;
    for (const auto& e : root->entries) keys.push_back(e.key.text);
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c", "d", "e", "f", "b"}));

    EXPECT_EQ(root->entries[0].value.style, ScalarStyle::Plain);
    EXPECT_EQ(root->entries[1].value.style, ScalarStyle::SingleQuoted);
    EXPECT_EQ(root->entries[1].value.text, "single");
    EXPECT_EQ(root->entries[2].value.style, ScalarStyle::DoubleQuoted);
    // A value left out and a written null are told apart: d has no text at all, while e has the
    // text null, so it is not empty even though it resolves to Null.
    EXPECT_TRUE(root->entries[3].value.is_empty_plain());
    EXPECT_FALSE(root->entries[4].value.is_empty_plain());
    EXPECT_EQ(root->entries[4].value.resolve(), ScalarType::Null);
    ASSERT_TRUE(root->entries[5].value.is_sequence());
    EXPECT_EQ(root->entries[5].value.items.size(), 2u);
    // Marks count from 1: the second b stands on the seventh line, and in "b: again" the value
    // starts at column 4, after the key, the colon and the space.
    EXPECT_EQ(root->entries[6].key.mark.line, 7u);
    EXPECT_EQ(root->entries[6].value.mark.column, 4u);
}

TEST(YamlParse, DocumentCount) {
    struct Case {
        const char* text;
        bool ok;
        const char* error_part;
    };
    // Blank lines and comments alone make no document, but a bare --- does, even with nothing
    // after it. So "---\n" parses, while "a: 1\n---\n" already holds two documents and is refused.
    const Case cases[] = {
        {"", false, "no YAML document"},
        {"   \n\n", false, "no YAML document"},
        {"# only a comment\n# and another\n", false, "no YAML document"},
        {"a: 1\n---\nb: 2\n", false, "more than one YAML document: a second one starts at line 2"},
        {"a: 1\n---\n", false, "more than one YAML document"},
        {"---\n", true, ""},
        {"--- # comment\n...\n", true, ""},
        {"a: 1\n", true, ""},
    };
    for (const auto& c : cases) {
        auto root = parse_document(c.text);
        EXPECT_EQ(root.has_value(), c.ok) << c.text;
        // The error is read only when there is one. A case that parses against expectation has
        // already been reported by the check above.
        if (!c.ok && !root) {
            EXPECT_NE(root.error().text().find(c.error_part), std::string::npos)
                << root.error().text();
        }
    }
    auto lone = parse_document("---\n");
    ASSERT_TRUE(lone);
    EXPECT_TRUE(lone->is_empty_plain());
}

TEST(YamlParse, SyntaxErrorsCarryProblemAndPosition) {
    auto root = parse_document("a: 1\n  b: 2\n");
    ASSERT_FALSE(root);
    EXPECT_NE(root.error().text().find("at line 2 column"), std::string::npos)
        << root.error().text();

    auto unterminated = parse_document("a: \"open\n");
    ASSERT_FALSE(unterminated);
    EXPECT_NE(unterminated.error().text().find("line"), std::string::npos);

    // The bytes 0xFF and 0xFE never occur in UTF-8, so the input fails at the encoding level; the
    // message is expected to speak of a byte.
    auto bad_utf8 = parse_document("a: \xff\xfe\n");
    ASSERT_FALSE(bad_utf8);
    EXPECT_NE(bad_utf8.error().text().find("byte"), std::string::npos);
}

TEST(YamlParse, AliasesResolveToCopies) {
    auto root = parse_document("base: &b {x: 1}\ncopy: *b\n");
    ASSERT_TRUE(root) << root.error().text();
    // The alias must arrive as a full mapping with its own entries, so readers of the tree need no
    // alias handling.
    const auto& copy = root->entries[1].value;
    ASSERT_TRUE(copy.is_mapping());
    EXPECT_EQ(copy.entries[0].key.text, "x");

    auto unknown = parse_document("a: *nowhere\n");
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().text().find("unknown anchor 'nowhere'"), std::string::npos);
}

TEST(YamlParse, HostileDocumentsAreRefused) {
    // Each level doubles the expanded size: 2^20 nodes from a few lines.
    std::string bomb = "a0: &a0 [x, x]\n";
    for (int i = 1; i <= 20; ++i) {
        // For i = 1 this adds "a1: &a1 [*a0, *a0]", which expands to four x, and a2 then expands
        // to eight. The text grows by one line per level while the expanded tree doubles.
        bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" +
                std::to_string(i - 1) + ", *a" + std::to_string(i - 1) + "]\n";
    }
    auto expanded = parse_document(bomb);
    ASSERT_FALSE(expanded);
    EXPECT_NE(expanded.error().text().find("too large"), std::string::npos);

    // The brackets balance, so the depth is the reason for refusal and not a syntax error.
    auto deep = parse_document(std::string(5000, '[') + std::string(5000, ']'));
    ASSERT_FALSE(deep);
    EXPECT_NE(deep.error().text().find("nesting deeper"), std::string::npos);
}

TEST(YamlResolve, CoreSchemaTable) {
    struct Case {
        const char* value;
        ScalarType type;
    };
    // Quoted and block scalars are strings whatever they spell, and only plain ones are matched
    // against the schema. An explicit tag overrides both rules: !!str 12 is a String and !!int
    // "12" an Int.
    const Case cases[] = {
        {"", ScalarType::Null},
        {"~", ScalarType::Null},
        {"null", ScalarType::Null},
        {"NULL", ScalarType::Null},
        {"'null'", ScalarType::String},
        {"\"~\"", ScalarType::String},
        {"true", ScalarType::Bool},
        {"False", ScalarType::Bool},
        {"yes", ScalarType::String},
        {"18080", ScalarType::Int},
        {"-5", ScalarType::Int},
        {"+7", ScalarType::Int},
        {"0x1F", ScalarType::Int},
        {"0o17", ScalarType::Int},
        {"\"18080\"", ScalarType::String},
        {"'18080'", ScalarType::String},
        {"1.5", ScalarType::Float},
        {"1e3", ScalarType::Float},
        {".inf", ScalarType::Float},
        {".nan", ScalarType::Float},
        {"1.2.3", ScalarType::String},
        {"127.0.0.1", ScalarType::String},
        {"!!str 12", ScalarType::String},
        {"!!int \"12\"", ScalarType::Int},
        {"!!null ''", ScalarType::Null},
        {"abc", ScalarType::String},
        {"|\n  12\n", ScalarType::String},
    };
    for (const auto& c : cases) {
        // The empty case becomes "k: \n", a key without a value. The block scalar case works
        // because its content is indented deeper than k.
        auto root = parse_document(std::string("k: ") + c.value + "\n");
        ASSERT_TRUE(root) << c.value << ": " << root.error().text();
        EXPECT_EQ(root->entries[0].value.resolve(), c.type) << c.value;
    }
}

TEST(YamlEmit, BlockStyleLayout) {
    Node inner = Node::mapping();
    inner.add("text", Node::string("x")).add("number", Node::integer(42)).add("none", Node::null());
    Node root = Node::mapping();
    root.add("section", std::move(inner));
    auto text = emit(root);
    ASSERT_TRUE(text) << text.error().text();
    // Strings are written in double quotes, while numbers, null and these keys stay plain; each
    // nested level is indented by two spaces.
    EXPECT_EQ(*text, "section:\n  text: \"x\"\n  number: 42\n  none: null\n");
}

TEST(YamlEmit, TextsReadBackAsTheSameTexts) {
    // The texts fall into groups: ones that would resolve to another type if written plain, ones
    // with leading or trailing spaces or YAML indicators, and ones that need escapes. The last
    // passes its length, 8, because a plain literal would be cut at the NUL.
    const std::vector<std::string> texts = {
        "",
        "null",
        "~",
        "18080",
        "-1",
        "0x10",
        "1e5",
        ".inf",
        "true",
        "yes",
        " lead",
        "trail ",
        "a: b",
        "# hash",
        "x #y",
        "- dash",
        "? q",
        "[list]",
        "{map}",
        "*alias",
        "&anchor",
        "!tag",
        "%dir",
        "@at",
        "`tick",
        "'single'",
        "\"dbl\"",
        "back\\slash",
        "two\nlines",
        "tab\there",
        "ctrl\x01",
        "ünïcødé …",
        "https://console.tarnwick.io/a?b=c#d",
        std::string(300, 'z'),
        std::string("nul\0byte", 8),
    };
    for (const auto& t : texts) {
        Node root = Node::mapping();
        root.add("k", Node::string(t));
        auto text = emit(root);
        ASSERT_TRUE(text) << t;
        auto back = parse_document(*text);
        ASSERT_TRUE(back) << *text << ": " << back.error().text();
        const Node& value = back->entries.at(0).value;
        // Comparing the text alone is not enough: 18080 written without quotes would read back
        // with the same characters but as an Int.
        EXPECT_TRUE(value.is_string()) << *text;
        EXPECT_EQ(value.text, t) << *text;
        // The first line break must be the final character, so the break inside "two\nlines" has
        // to be escaped and the 300 z must not be folded.
        EXPECT_EQ(text->find('\n'), text->size() - 1) << "one line expected: " << *text;
    }
}

TEST(YamlEmit, InvalidUtf8Fails) {
    Node root = Node::mapping();
    root.add("k", Node::string("bad \xff byte"));
    auto text = emit(root);
    ASSERT_FALSE(text);
    EXPECT_NE(text.error().text().find("UTF-8"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::yaml
