/*
 * Pins the rewrite of tool schemas for OpenAI. walk_schema edits a JSON schema in place, removes
 * regexes with lookaround, and records each removal as a JSON pointer plus a kind;
 * build_tool_payload delivers rewritten schemas for a list of tools and logs what changed. The
 * detector and the pointer builder are tested first, then the walk through a table of cases, then
 * very deep nesting, and last the payload and its log line.
 */
#include <palavo/agent/providers/openai_provider.h>
#include <palavo/agent/providers/schema_rewrite.h>

#include <palavo/testing/log_capture.h>

#include <gtest/gtest.h>

using namespace palavo::agent;
using namespace palavo::agent::providers;
using nlohmann::json;
using K = SchemaChangeKind;

namespace {

// One walk: the input, the schema expected afterwards, and the changes in the order they must be
// recorded, since the vectors are compared element by element.
struct Case {
    char const* name;
    json schema;
    json rewritten;
    std::vector<SchemaChange> changes;
};

json const email = std::string(email_pattern);

} // namespace

TEST(SchemaRewrite, EmailPatternIsTheNinetySixByteText) { EXPECT_EQ(email_pattern.size(), 96u); }

TEST(SchemaRewrite, LookaroundDetection)
{
    struct Row {
        char const* pattern;
        bool lookaround;
    };
    // The characters after (? decide, so (?<name> passes while (?<= and (?<! are caught. Escapes
    // are not honoured: in \(?=a the parenthesis is a literal, yet the row expects true. Text that
    // stops at (? or (?< must give false.
    for (auto const& row : std::vector<Row> { { "^a(?=b)", true }, { "(?!x)", true }, { "(?<=a)b", true }, { "(?<!a)b", true },
             { "(?<name>a)", false }, { "(?:a)", false }, { "\\(?=a", true }, { "a(?", false }, { "(?<", false }, { "", false } })
        EXPECT_EQ(regex_has_lookaround(row.pattern), row.lookaround) << row.pattern;
}

TEST(SchemaRewrite, ChildPointerEscapesTildeThenSlash)
{
    EXPECT_EQ(child_pointer("", "a"), "/a");
    // Tilde first: a~1b/c becomes a~01b/c, then a~01b~1c. The other way round, the ~1 made from
    // the slash would be escaped again, ending in ~01c.
    EXPECT_EQ(child_pointer("/properties", "a~1b/c"), "/properties/a~01b~1c");
}

TEST(SchemaRewrite, Cases)
{
    // The e-mail pattern gives way to format email, and the kind tells whether that format was
    // already there or had to be set, even over a non-string such as 3. A schema left with no
    // keywords stays as an empty object. The last row fixes the order by keyword group: items
    // comes before allOf, although json's sorted keys would visit allOf first.
    std::vector<Case> const cases = {
        { "pattern without lookaround stays", { { "type", "string" }, { "pattern", "^[a-z]+$" } },
            { { "type", "string" }, { "pattern", "^[a-z]+$" } }, {} },
        { "e-mail pattern beside format email",
            { { "properties", { { "e", { { "format", "email" }, { "pattern", email } } } } } },
            { { "properties", { { "e", { { "format", "email" } } } } } },
            { { "/properties/e/pattern", K::DroppedPattern } } },
        { "e-mail pattern without format", { { "properties", { { "e", { { "pattern", email } } } } } },
            { { "properties", { { "e", { { "format", "email" } } } } } },
            { { "/properties/e/pattern", K::DroppedPatternSetFormatEmail } } },
        { "e-mail pattern replaces a non-string format", { { "format", 3 }, { "pattern", email } }, { { "format", "email" } },
            { { "/pattern", K::DroppedPatternSetFormatEmail } } },
        { "lookbehind dropped, named group kept",
            { { "properties", { { "a", { { "pattern", "(?<=x)y" } } }, { "b", { { "pattern", "(?<n>y)" } } } } } },
            { { "properties", { { "a", json::object() }, { "b", { { "pattern", "(?<n>y)" } } } } } },
            { { "/properties/a/pattern", K::DroppedPattern } } },
        { "escaped property name", { { "properties", { { "a/b~c", { { "pattern", "(?!x)" } } } } } },
            { { "properties", { { "a/b~c", json::object() } } } }, { { "/properties/a~1b~0c/pattern", K::DroppedPattern } } },
        { "items as an array of two",
            { { "items", json::array({ { { "pattern", "(?=a)" } }, { { "pattern", "(?!b)" } } }) } },
            { { "items", json::array({ json::object(), json::object() }) } },
            { { "/items/0/pattern", K::DroppedPattern }, { "/items/1/pattern", K::DroppedPattern } } },
        { "anyOf as an object and not as true are not walked",
            { { "anyOf", { { "x", { { "pattern", "(?=a)" } } } } }, { "not", true } },
            { { "anyOf", { { "x", { { "pattern", "(?=a)" } } } } }, { "not", true } }, {} },
        { "patternProperties key with lookaround removed, others walked",
            { { "patternProperties", { { "^(?!_)", { { "type", "string" } } }, { "^x", { { "pattern", "(?=q)" } } } } } },
            { { "patternProperties", { { "^x", json::object() } } } },
            { { "/patternProperties/^(?!_)", K::DroppedPatternPropertiesKey },
                { "/patternProperties/^x/pattern", K::DroppedPattern } } },
        { "walk order: map keywords, single keywords with items last, then arrays",
            { { "allOf", json::array({ { { "pattern", "(?=1)" } } }) }, { "items", { { "pattern", "(?=2)" } } },
                { "additionalProperties", { { "pattern", "(?=3)" } } }, { "$defs", { { "d", { { "pattern", "(?=4)" } } } } } },
            { { "allOf", json::array({ json::object() }) }, { "items", json::object() }, { "additionalProperties", json::object() },
                { "$defs", { { "d", json::object() } } } },
            { { "/$defs/d/pattern", K::DroppedPattern }, { "/additionalProperties/pattern", K::DroppedPattern },
                { "/items/pattern", K::DroppedPattern }, { "/allOf/0/pattern", K::DroppedPattern } } },
    };
    for (auto const& c : cases) {
        auto schema = c.schema;
        std::vector<SchemaChange> changes;
        walk_schema(schema, "", changes);
        EXPECT_EQ(schema, c.rewritten) << c.name;
        EXPECT_EQ(changes, c.changes) << c.name;
        // A fresh vector, so that changes from the first walk cannot be mistaken for ones the
        // second adds.
        std::vector<SchemaChange> again;
        walk_schema(schema, "", again);
        EXPECT_TRUE(again.empty()) << c.name << ": a second walk changes nothing";
        EXPECT_EQ(schema, c.rewritten) << c.name;
    }
}

TEST(SchemaRewrite, HostileNestingDoesNotExhaustTheStack)
{
    std::string text;
    // Each pass opens one object and the braces appended below close them, giving 100000 levels
    // around the pattern. The nlohmann parser does not recurse per level, so the walk is what is
    // put to the test; copying or dumping the value would recurse.
    for (int i = 0; i < 100000; ++i)
        text += R"({"items":)";
    text += R"j({"pattern":"(?=a)"})j";
    text += std::string(100000, '}');
    auto schema = json::parse(text);
    std::vector<SchemaChange> changes;
    walk_schema(schema, "", changes);
    // The lookaround at the bottom goes unreported, which means the walk stops descending before
    // it gets there.
    EXPECT_TRUE(changes.empty());
}

TEST(SchemaRewrite, ToolPayloadRewritesCopiesAndLogsOneLinePerChangedTool)
{
    auto& logs = *palavo::testing::log_capture("info");
    // The capture may hold lines from tests run earlier, which would upset the exact line count
    // below.
    logs.clear();
    std::vector<ToolDefinition> tools = {
        { "plain", "no change", R"({"type":"object","properties":{"q":{"type":"string","pattern":"^a"}}})" },
        { "mail", "two changes", "" },
    };
    // The e-mail pattern holds backslashes: written through the JSON library.
    tools[1].input_schema = json { { "type", "object" },
        { "properties", { { "e", { { "pattern", email } } }, { "f", { { "pattern", "(?!x)" } } } } } }.dump();
    auto const before = tools;
    auto payload = build_tool_payload(tools);
    EXPECT_EQ(tools, before) << "the registry's definitions are untouched";
    ASSERT_EQ(payload.size(), 2u);
    EXPECT_EQ(payload[0].type, "function");
    EXPECT_EQ(payload[0].name, "plain");
    EXPECT_EQ(payload[0].description, "no change");
    EXPECT_EQ(json::parse(payload[0].parameters), json::parse(tools[0].input_schema));
    EXPECT_EQ(json::parse(payload[1].parameters),
        (json { { "type", "object" }, { "properties", { { "e", { { "format", "email" } } }, { "f", json::object() } } } }));
    // The plain tool needed no change and must add no line; mail had two changes and still gets
    // one.
    auto lines = logs.lines_containing("adapted tool JSON Schema for OpenAI");
    ASSERT_EQ(lines.size(), 1u);
    // Pointers and actions run in parallel: the first action belongs to the first pointer.
    // Property e precedes f because json objects iterate in key order.
    EXPECT_NE(lines[0].find("tool=mail change_count=2 pointers=[/properties/e/pattern, /properties/f/pattern] "
                            "actions=[dropped_pattern_set_format_email, dropped_pattern] kind=regex_lookaround"),
        std::string::npos)
        << lines[0];
}
