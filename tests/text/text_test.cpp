// Text helpers: cuts, trims, label lists, ANSI stripping, the simple-command test,
// lower-casing and percent-decoding.
#include "text/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {
namespace {

// Declared ahead of the fixture include so that the included text can use it. Both members are
// views that own nothing, so the characters they point at must outlive the loop in
// AgreesWithPython, as string literals do.
struct LowerPair {
    std::string_view text;
    std::string_view lower;
};

#include "text_lower_fixture.inc"

// The limit counts bytes, not characters, and a character that would cross it is dropped whole.
// With `face`, "x" takes 1 byte and the emoji 4, so a limit of 4 leaves only "x" and a limit of 5
// keeps both. A limit past the end returns the text unchanged.
TEST(ClipUtf8, CutsOnCharacterBoundaries) {
    const std::string a_e = "a\xC3\xA9";           // a + é (2 bytes)
    const std::string euro = "\xE2\x82\xAC";       // € (3 bytes)
    const std::string face = "x\xF0\x9F\x98\x80";  // x + 😀 (4 bytes)
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    const Case cases[] = {
        {a_e, 2, "a"},   {a_e, 3, a_e},       {a_e, 0, ""},    {a_e, 1, "a"},  {a_e, 100, a_e},
        {euro, 1, ""},   {euro, 2, ""},       {euro, 3, euro}, {face, 1, "x"}, {face, 4, "x"},
        {face, 5, face}, {"hello", 3, "hel"}, {"", 0, ""},     {"", 5, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clip_utf8(c.text, c.limit), c.expected) << c.text << " / " << c.limit;
    }
}

// Trimming works on whole characters and only at the two ends, so the space inside "a b" stays.
// Text made only of white space becomes an empty string.
TEST(TrimUnicode, RemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"  a b  ", "a b"},
        {"\t\r\n\v\fx\n", "x"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},      // no-break space, ideographic space
        {"\xE2\x80\x83x\xE2\x80\xA8", "x"},  // em space, line separator
        {"\xC2\x85x\xE1\x9A\x80", "x"},      // next line, ogham space mark
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero width space is not white space
        {"\xC3\xA9 ", "\xC3\xA9"},
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.text), c.expected) << c.text;
}

TEST(ContainsUnicodeSpace, FindsWhiteSpaceAnywhere) {
    EXPECT_TRUE(contains_unicode_space("a b"));
    EXPECT_TRUE(contains_unicode_space("a\xE2\x80\xAF"));  // narrow no-break space
    EXPECT_TRUE(contains_unicode_space("\tx"));
    // The literal is split because a hex escape takes in every hex digit that follows it: written
    // together, \x8B and the letter b would be read as one escape.
    EXPECT_FALSE(
        contains_unicode_space("a\xE2\x80\x8B"
                               "b"));  // zero width space
    // A byte that is not valid UTF-8 does not count as white space.
    EXPECT_FALSE(contains_unicode_space("\xC3\xA9\xFF"));
    EXPECT_FALSE(contains_unicode_space(""));
}

// The last case has four items: "a", the byte FF, the cut-off pair E2 82, and "b". The pair counts
// once here, whereas strip_ansi writes one U+FFFD for each of its bytes, so the two must not be
// expected to agree on damaged text.
TEST(Utf8CharCount, CountsScalarValues) {
    EXPECT_EQ(utf8_char_count(""), 0u);
    EXPECT_EQ(utf8_char_count("abc"), 3u);
    EXPECT_EQ(utf8_char_count("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 3u);
    // Invalid subparts count one each, as U+FFFD would.
    EXPECT_EQ(utf8_char_count("a\xFF\xE2\x82"
                              "b"),
              4u);
}

// Blank text and an absent value both come back as nullopt, so a caller cannot tell them apart.
// The cut is measured in bytes: 199 letters plus a two-byte character make 201, one more than
// fits.
TEST(TrimClip200, BlankAbsentAndLong) {
    EXPECT_EQ(trim_clip_200(std::nullopt), std::nullopt);
    EXPECT_EQ(trim_clip_200(std::string("   ")), std::nullopt);
    EXPECT_EQ(trim_clip_200(std::string("")), std::nullopt);
    EXPECT_EQ(trim_clip_200(std::string(300, 'a')), std::string(200, 'a'));
    EXPECT_EQ(trim_clip_200(std::string("  note \n")), "note");
    // 199 letters then a two-byte character: the character does not fit.
    EXPECT_EQ(trim_clip_200(std::string(199, 'a') + "\xC3\xA9"), std::string(199, 'a'));
}

TEST(CollectLists, TrimSkipBlankCutAndLimit) {
    std::vector<std::string> thirty;
    for (int i = 0; i < 30; ++i) thirty.push_back("step " + std::to_string(i));
    const auto kept = collect_plan_steps(thirty, 24);
    // ASSERT rather than EXPECT, because front() and back() below are undefined on an empty
    // vector.
    ASSERT_EQ(kept.size(), 24u);
    EXPECT_EQ(kept.front(), "step 0");
    EXPECT_EQ(kept.back(), "step 23");

    EXPECT_EQ(collect_plan_steps({"", "  ", "x"}, 24), std::vector<std::string>{"x"});
    // Blank entries do not use up the limit.
    EXPECT_EQ(collect_plan_steps({" ", "a", "", "b", "c"}, 2),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(collect_plan_steps({std::string(250, 'p')}, 24),
              std::vector<std::string>{std::string(200, 'p')});
    // Labels are cut at 160 bytes where plan steps are cut at 200. Trimming has to come before the
    // cut: in the other order the two leading spaces would use up part of the 160 and only 158
    // letters would remain.
    EXPECT_EQ(collect_considered_labels({"  " + std::string(250, 'l') + " "}, 8),
              std::vector<std::string>{std::string(160, 'l')});
    // A limit of zero means no entries, not an unlimited list.
    EXPECT_TRUE(collect_considered_labels({"a", "b"}, 0).empty());
}

// Works in place and only drops blank entries. Unlike the collect functions it does not trim what
// it keeps, so " c " retains its spaces.
TEST(RetainNonblank, KeepsOrder) {
    std::vector<std::string> tags = {"b", "", " \t", "a", "\xE3\x80\x80", " c "};
    retain_nonblank(tags);
    EXPECT_EQ(tags, (std::vector<std::string>{"b", "a", " c "}));
}

TEST(StripAnsi, Table) {
    // Kept as a separate string and joined with +, since a letter such as the c in "ESC c" would
    // otherwise be absorbed into the hex escape.
    const std::string esc = "\x1B";
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // Unterminated sequences differ by kind: a CSI is dropped to the end of the text, while an OSC
    // is kept, with its CR untouched but its invalid bytes still replaced. Elsewhere CR LF becomes
    // one newline and a lone CR becomes one too, so CR CR LF gives two.
    const Case cases[] = {
        {"colour, reset, CR LF", esc + "[31mred" + esc + "[0m\r\n", "red\n"},
        {"OSC ended by BEL", esc + "]0;title\x07ok", "ok"},
        {"OSC ended by ST", esc + "]633;A" + esc + "\\ok", "ok"},
        {"unterminated OSC kept", esc + "]0;title", esc + "]0;title"},
        {"unterminated OSC keeps CR, replaces invalid", "a" + esc + "]x\r\xFF\xE2\x82",
         "a" + esc + "]x\r" + fffd + fffd},
        {"lone 0xFF", "\xFF", fffd},
        {"ESC c keeps both", esc + "c", esc + "c"},
        {"ESC last byte", "x" + esc, "x" + esc},
        {"lone CR", "a\rb", "a\nb"},
        {"CR CR LF", "a\r\r\nb", "a\n\nb"},
        {"unterminated CSI dropped", "ab" + esc + "[12;3", "ab"},
        {"CSI with private params", esc + "[?2004hx", "x"},
        {"valid multibyte kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"truncated sequence: one U+FFFD per byte",
         "\xE2\x82"
         "a",
         fffd + fffd + "a"},
        {"overlong form", "\xC0\xAF", fffd + fffd},
        {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"tab and bell kept", "a\tb\x07", "a\tb\x07"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_ansi(c.input), c.expected) << c.name;
}

TEST(SimpleCommand, Table) {
    struct Case {
        std::string command;
        bool simple;
        // An empty initialiser means no word at all, which is different from an empty word.
        std::optional<std::string> word;
    };
    // Some characters matter only in the first word: "FOO=1 make" is refused, yet "make FOO=1"
    // passes with "make" as its word. Shell characters such as pipes, quotes, $ or a line break
    // refuse the command even when they come later.
    const Case cases[] = {
        {"git status", true, "git"},
        {"  ls   -la  ", true, "ls"},
        {"ls -la | grep x", false, {}},
        {"FOO=1 make", false, {}},
        {"make FOO=1", true, "make"},
        {"%PATH%", false, {}},
        {"--", false, {}},
        {"echo ~", false, {}},
        {"", false, {}},
        {"   ", false, {}},
        {"echo $HOME", false, {}},
        {"a; b", false, {}},
        {"a && b", false, {}},
        {"cat <x", false, {}},
        {"echo 'x'", false, {}},
        {"echo \"x\"", false, {}},
        {"dir C:\\", false, {}},
        {"ls *", false, {}},
        {"echo `id`", false, {}},
        {"a\nb", false, {}},
        {"a\rb", false, {}},
        {"# comment", false, {}},
        {"x^y", false, {}},
        {"f(x)", false, {}},
        {"./run.sh --fast", true, "./run.sh"},
        {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", true,
         "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},  // Cyrillic word
        {"\xE2\x86\x92 x", false, {}},                         // arrow as first word
        {"\xE3\x80\x80git\xE3\x80\x80log", true, "git"},       // ideographic spaces
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_simple_command(c.command), c.simple) << c.command;
        EXPECT_EQ(program_word(c.command), c.word) << c.command;
    }
}

// Both commands must be simple and their first words must match exactly, including case. Two empty
// commands give false: neither has a word, and two missing words do not count as equal.
TEST(SameProgramWord, Table) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"git status", "git log", true},
        {"git status", "Git status", false},
        {"git status", "git status && rm x", false},
        {"git status && rm x", "git status", false},
        {"  git", "git   push", true},
        {"", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_program_word(c.a, c.b), c.same) << c.a << " vs " << c.b;
    }
}

TEST(ToLowerUnicode, Table) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"ASCII", "Hello, WORLD 42_Z@[`", "hello, world 42_z@[`"},
        {"sigma final after a cased letter", "ΣΑΣ", "σας"},
        {"sigma alone", "Σ", "σ"},
        {"sigma starting a word", "ΣA", "σa"},
        {"sigma before an ignorable and the end", "AΣ.", "aς."},
        {"sigma before a cased letter", "AΣb", "aσb"},
        {"ignorables skipped after", "AΣ.'b", "aσ.'b"},
        {"ignorables skipped before", "A'Σ", "a'ς"},
        {"space is not ignorable", "A Σ", "a σ"},
        {"words", "ΟΔΟΣ ΣΟΦΙΑΣ, ΟΔΟΣ", "οδος σοφιας, οδος"},
        {"dotted capital I to i and combining dot", "İSTANBUL", "i\xCC\x87stanbul"},
        {"Latin-1", "ÀÉÎ àéî ß", "àéî àéî ß"},
        {"Cyrillic", "ПРИВЕТ, Мир", "привет, мир"},
        {"Deseret, four bytes", "𐐀𐐁", "𐐨𐐩"},
        {"invalid bytes copied", "AB\xFF\xC0\xAFÉ\xE2\x82", "ab\xFF\xC0\xAFé\xE2\x82"},
        {"invalid byte ends the letters before a sigma", "A\xFFΣ", "a\xFFσ"},
        {"invalid byte after a sigma",
         "AΣ\xFF"
         "b",
         "aς\xFF"
         "b"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(to_lower_unicode(c.text), c.expected) << c.name;
}

TEST(ToLowerUnicode, AgreesWithPython) {
    for (const auto& pair : PYTHON_LOWER_PAIRS) {
        EXPECT_EQ(to_lower_unicode(pair.text), pair.lower) << pair.text;
    }
}

TEST(PercentDecoded, EscapesDecodedAndStrayPercentSignsKept) {
    // A percent sign without two hex digits after it is kept and reading resumes at the next
    // character: in "%%41" the first sign is followed by "%4", so it stays, and %41 then gives
    // "A". The "%00" row passes an explicit length of 1 because a NUL would otherwise end the
    // expected string at once.
    const std::pair<std::string_view, std::string> cases[] = {
        {"%74oken", "token"}, {"%41%2f%2F", "A//"}, {"a%2", "a%2"},     {"%zz%", "%zz%"},
        {"%%41", "%A"},       {"%00", {"\0", 1}},   {"plain", "plain"}, {"", ""},
    };
    for (const auto& [text, decoded] : cases) EXPECT_EQ(percent_decoded(text), decoded) << text;
}

}  // namespace
}  // namespace tarnwick
