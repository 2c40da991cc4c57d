/*
 * Removes regular expressions with lookaround from a JSON schema in place and logs each removal as
 * a JSON Pointer plus a kind. `walk` and `walk_object` call each other down the tree, passing
 * along the pointer, a depth count and one shared change list. Each object is cleaned before its
 * subschemas are visited, so a parent's changes precede those of its children.
 */
#include <palavo/agent/providers/schema_rewrite.h>

namespace palavo::agent::providers {

std::string_view as_str(SchemaChangeKind kind)
{
    switch (kind) {
    case SchemaChangeKind::DroppedPattern:
        return "dropped_pattern";
    case SchemaChangeKind::DroppedPatternSetFormatEmail:
        return "dropped_pattern_set_format_email";
    case SchemaChangeKind::DroppedPatternPropertiesKey:
        return "dropped_pattern_properties_key";
    }
    return "dropped_pattern";
}

// Looks for `(?=`, `(?!`, `(?<=` and `(?<!`. A named group such as `(?<year>` does not match,
// because the character after `<` is neither `=` nor `!`.
bool regex_has_lookaround(std::string_view pattern)
{
    // Written as `i + 2 < size` because `size() - 2` would wrap around for patterns shorter than
    // two characters.
    for (std::size_t i = 0; i + 2 < pattern.size(); ++i) {
        if (pattern[i] != '(' || pattern[i + 1] != '?')
            continue;
        char const next = pattern[i + 2];
        if (next == '=' || next == '!')
            return true;
        if (next == '<' && i + 3 < pattern.size() && (pattern[i + 3] == '=' || pattern[i + 3] == '!'))
            return true;
    }
    return false;
}

// Escapes the key as JSON Pointer requires: parent `/properties` with key `a/b~c` gives
// `/properties/a~1b~0c`. Going character by character keeps the `~` of an inserted `~1` from being
// escaped again.
std::string child_pointer(std::string_view parent, std::string_view key)
{
    std::string out;
    out.reserve(parent.size() + key.size() + 1);
    out.append(parent);
    out.push_back('/');
    for (char c : key) {
        if (c == '~')
            out.append("~0");
        else if (c == '/')
            out.append("~1");
        else
            out.push_back(c);
    }
    return out;
}

namespace {

void walk_object(nlohmann::json& object, std::string const& pointer, std::vector<SchemaChange>& changes, std::size_t depth);

void walk(nlohmann::json& schema, std::string const& pointer, std::vector<SchemaChange>& changes, std::size_t depth)
{
    // Schemas come from tool servers; a hostile nesting must not exhaust the stack.
    if (depth > max_schema_walk_depth)
        return;
    if (schema.is_array()) {
        for (std::size_t i = 0; i < schema.size(); ++i)
            walk(schema[i], pointer + "/" + std::to_string(i), changes, depth + 1);
    } else if (schema.is_object()) {
        walk_object(schema, pointer, changes, depth);
    }
}

void walk_object(nlohmann::json& object, std::string const& pointer, std::vector<SchemaChange>& changes, std::size_t depth)
{
    if (!object.is_object())
        return;
    if (auto it = object.find("pattern"); it != object.end() && it->is_string()) {
        auto const& pattern = it->get_ref<std::string const&>();
        if (regex_has_lookaround(pattern)) {
            // Compared before the erase, since `pattern` refers to the string inside the erased
            // member. `format` is likewise looked up only afterwards.
            bool const email = pattern == email_pattern;
            object.erase(it);
            auto format = object.find("format");
            bool const has_format = format != object.end() && format->is_string();
            auto kind = SchemaChangeKind::DroppedPattern;
            // An existing string `format` is kept, and the change is then logged as a plain drop.
            if (email && !has_format) {
                object["format"] = "email";
                kind = SchemaChangeKind::DroppedPatternSetFormatEmail;
            }
            changes.push_back({ child_pointer(pointer, "pattern"), kind });
        }
    }
    if (auto it = object.find("patternProperties"); it != object.end() && it->is_object()) {
        auto const base = child_pointer(pointer, "patternProperties");
        for (auto member = it->begin(); member != it->end();) {
            // Here the key itself is the regex, so the subschema under it goes too. The change is
            // recorded first, while the key can still be read, and `erase` supplies the next
            // position.
            if (regex_has_lookaround(member.key())) {
                changes.push_back({ child_pointer(base, member.key()), SchemaChangeKind::DroppedPatternPropertiesKey });
                member = it->erase(member);
            } else {
                ++member;
            }
        }
    }
    // Keys in these maps are names chosen by the schema, not keywords, so the walk skips the map
    // itself and enters each value.
    for (auto keyword : schema_map_keywords) {
        auto it = object.find(keyword);
        if (it == object.end() || !it->is_object())
            continue;
        auto const base = child_pointer(pointer, keyword);
        for (auto member = it->begin(); member != it->end(); ++member)
            walk(member.value(), child_pointer(base, member.key()), changes, depth + 1);
    }
    for (auto keyword : schema_single_keywords) {
        auto it = object.find(keyword);
        // Boolean schemas and null hold nothing to rewrite. An array passes, and `walk` then
        // visits its elements.
        if (it == object.end() || it->is_null() || it->is_boolean())
            continue;
        walk(*it, child_pointer(pointer, keyword), changes, depth + 1);
    }
    for (auto keyword : schema_array_keywords) {
        auto it = object.find(keyword);
        if (it == object.end() || !it->is_array())
            continue;
        // The list and its element each take one level of depth, so a schema inside a list sits
        // two levels below its parent.
        walk(*it, child_pointer(pointer, keyword), changes, depth + 1);
    }
}

} // namespace

void walk_schema(nlohmann::json& schema, std::string const& pointer, std::vector<SchemaChange>& changes)
{
    walk(schema, pointer, changes, 0);
}

void walk_schema_object(nlohmann::json& object, std::string const& pointer, std::vector<SchemaChange>& changes)
{
    walk_object(object, pointer, changes, 0);
}

} // namespace palavo::agent::providers
