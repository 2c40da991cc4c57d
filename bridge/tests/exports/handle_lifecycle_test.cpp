// Every exported object's clone and free, driven through the shared library
// as the shell loads it: the refusal of an unknown or stale handle is one
// fixed text, and a live handle's references count up and down. A method's
// refusals come in argument order, `self` first.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <palavo/ffi.h>
#include <palavo/testing/build_paths.h>

#include <functional>
#include <string>
#include <string_view>

namespace {

using NewCall = uint64_t (*)(PalavoCallStatus*);
using CloneCall = uint64_t (*)(uint64_t, PalavoCallStatus*);
using FreeCall = void (*)(uint64_t, PalavoCallStatus*);
using BufferFree = void (*)(PalavoBuffer, PalavoCallStatus*);
using BufferFromBytes = PalavoBuffer (*)(uint8_t const*, uint64_t, PalavoCallStatus*);
using TwoTexts = void (*)(uint64_t, PalavoBuffer, PalavoBuffer, PalavoCallStatus*);
using OneFlag = void (*)(uint64_t, int8_t, PalavoCallStatus*);
using OneText = PalavoBuffer (*)(uint64_t, PalavoBuffer, PalavoCallStatus*);
using FlagResult = int8_t (*)(uint64_t, int8_t, PalavoCallStatus*);
using TwoFlags = void (*)(uint64_t, int8_t, int8_t, PalavoCallStatus*);
using Counter = uint32_t (*)(uint64_t, PalavoCallStatus*);
using Getter = PalavoBuffer (*)(uint64_t, PalavoCallStatus*);
using TwoTextFunction = PalavoBuffer (*)(PalavoBuffer, PalavoBuffer, PalavoCallStatus*);
using ThreeTextFunction = PalavoBuffer (*)(PalavoBuffer, PalavoBuffer, PalavoBuffer, PalavoCallStatus*);
using TextAndFlag = int8_t (*)(uint64_t, PalavoBuffer, int8_t, PalavoCallStatus*);
using TextAndFlagBuffer = PalavoBuffer (*)(uint64_t, PalavoBuffer, int8_t, PalavoCallStatus*);
using TwoTextsFlag = int8_t (*)(uint64_t, PalavoBuffer, PalavoBuffer, PalavoCallStatus*);

constexpr std::string_view refusal = "Failed to convert arg 'self':\nunknown object handle";

void* library()
{
    static void* handle = dlopen(PALAVO_FFI_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    return handle;
}

template<typename Fn>
Fn symbol(std::string const& name)
{
    return reinterpret_cast<Fn>(dlsym(library(), name.c_str()));
}

// The status's text, freed back to the library.
std::string take_text(PalavoCallStatus& status)
{
    std::string text(reinterpret_cast<char const*>(status.error_buf.data), std::size_t(status.error_buf.len));
    PalavoCallStatus ignored {};
    symbol<BufferFree>("palavo_buffer_free")(status.error_buf, &ignored);
    status.error_buf = {};
    return text;
}

void expect_refused(std::string const& what, PalavoCallStatus& status)
{
    EXPECT_EQ(status.code, PALAVO_CALL_UNEXPECTED_ERROR) << what;
    EXPECT_EQ(take_text(status), refusal) << what;
}

// Objects whose `new` needs no running runtime and no outside service.
constexpr char const* plain_objects[] = { "palavoconfig", "palavonotes", "palavothreads", "palavotraystatus" };
constexpr char const* every_object[] = { "palavohotkeys", "plaudioreadlease", "palavoconfig", "palavothreads",
    "palavomcpadmin", "palavoagentstatus", "palavoagent", "palavonotes", "palavotraystatus" };

TEST(ExportedHandles, AnUnknownHandleIsRefusedWithOneText)
{
    ASSERT_NE(library(), nullptr) << dlerror();
    for (std::string object : every_object) {
        auto clone = symbol<CloneCall>("palavo_" + object + "_clone");
        auto release = symbol<FreeCall>("palavo_" + object + "_free");
        ASSERT_NE(clone, nullptr) << object;
        ASSERT_NE(release, nullptr) << object;
        for (uint64_t handle : { uint64_t(0), uint64_t(0x5eed'0000'0001) }) {
            PalavoCallStatus status {};
            EXPECT_EQ(clone(handle, &status), 0u) << object;
            expect_refused(object + " clone", status);
            status = {};
            release(handle, &status);
            expect_refused(object + " free", status);
        }
    }
}

TEST(ExportedHandles, CloneAddsAReferenceAndAStaleFreeIsRefused)
{
    ASSERT_NE(library(), nullptr) << dlerror();
    for (std::string object : plain_objects) {
        PalavoCallStatus status {};
        uint64_t handle = symbol<NewCall>("palavo_" + object + "_new")(&status);
        ASSERT_EQ(status.code, PALAVO_CALL_SUCCESS) << object;
        ASSERT_NE(handle, 0u) << object;
        EXPECT_EQ(symbol<CloneCall>("palavo_" + object + "_clone")(handle, &status), handle) << object;
        EXPECT_EQ(status.code, PALAVO_CALL_SUCCESS) << object;
        auto release = symbol<FreeCall>("palavo_" + object + "_free");
        for (int reference = 0; reference < 2; ++reference) {
            release(handle, &status);
            EXPECT_EQ(status.code, PALAVO_CALL_SUCCESS) << object << " reference " << reference;
        }
        release(handle, &status);
        expect_refused(object + " stale free", status);
        // Another type's handle is not this type's.
        uint64_t other = symbol<NewCall>("palavo_palavonotes_new")(&status);
        if (object != "palavonotes") {
            symbol<CloneCall>("palavo_" + object + "_clone")(other, &status);
            expect_refused(object + " clone of a notes handle", status);
        }
        symbol<FreeCall>("palavo_palavonotes_free")(other, &status);
        EXPECT_EQ(status.code, PALAVO_CALL_SUCCESS) << object;
    }
}

PalavoBuffer text_buffer(std::string_view text)
{
    PalavoCallStatus status {};
    return symbol<BufferFromBytes>("palavo_buffer_from_bytes")(reinterpret_cast<uint8_t const*>(text.data()), text.size(),
        &status);
}

constexpr std::string_view bad_utf8 = "\xC3\x28";

// A handle the library never issued, and its refusal.
constexpr uint64_t unknown = 0x5eed'0000'0002;
std::string const self_refusal = "Failed to convert arg 'self':\nunknown object handle " + std::to_string(unknown);

// One live object for a test, freed (the free checked) when the test ends.
struct LiveObject {
    explicit LiveObject(std::string object)
        : type(std::move(object))
    {
        PalavoCallStatus status {};
        handle = symbol<NewCall>("palavo_" + type + "_new")(&status);
        EXPECT_EQ(status.code, PALAVO_CALL_SUCCESS) << type;
    }
    ~LiveObject()
    {
        PalavoCallStatus status {};
        symbol<FreeCall>("palavo_" + type + "_free")(handle, &status);
        EXPECT_EQ(status.code, PALAVO_CALL_SUCCESS) << type;
    }
    std::string type;
    uint64_t handle { 0 };
};

std::string utf8_refusal(std::string_view arg) { return "Failed to convert arg '" + std::string(arg) + "':\ninvalid UTF-8 in string"; }
std::string byte_refusal(std::string_view arg) { return "Failed to convert arg '" + std::string(arg) + "':\nunexpected byte for Boolean"; }

bool zero(PalavoBuffer value) { return value.data == nullptr; }
bool zero(uint64_t value) { return value == 0; }

// One export called with a refused argument; true when it returned zero.
struct Refusal {
    char const* what;
    std::function<bool(PalavoCallStatus*)> call;
    std::string text;
};

// No call here passes every lift, so nothing is saved, reset or sent.
TEST(ExportedHandles, ARefusalComesInArgumentOrderWithItsText)
{
    ASSERT_NE(library(), nullptr) << dlerror();
    LiveObject config_object("palavoconfig"), threads_object("palavothreads"), notes_object("palavonotes"),
        admin_object("palavomcpadmin");
    uint64_t const config = config_object.handle, threads = threads_object.handle, notes = notes_object.handle,
                   admin = admin_object.handle;
    auto const bad = [] { return text_buffer(bad_utf8); };
    auto const good = [] { return text_buffer("t"); };
    auto update_config = symbol<TwoTexts>("palavo_palavoconfig_update_config");
    auto notes_mode = symbol<OneFlag>("palavo_palavoconfig_set_notes_mode");
    auto reset = symbol<TwoFlags>("palavo_palavoconfig_reset_app_data");
    auto rename = symbol<TwoTextsFlag>("palavo_palavothreads_rename_thread");
    auto favorite = symbol<TextAndFlag>("palavo_palavothreads_set_thread_favorite");
    auto save = symbol<OneText>("palavo_palavonotes_save_text");
    auto diff = symbol<TwoTextFunction>("palavo_quality_diff_spans");
    Refusal const cases[] = {
        { "config self", [&](auto* s) { update_config(unknown, bad(), bad(), s); return true; }, self_refusal },
        { "config key", [&](auto* s) { update_config(config, bad(), bad(), s); return true; }, utf8_refusal("key") },
        { "config value", [&](auto* s) { update_config(config, good(), bad(), s); return true; }, utf8_refusal("value") },
        { "api key account", [&](auto* s) { symbol<TwoTexts>("palavo_palavoconfig_set_api_key")(config, bad(), good(), s); return true; },
            utf8_refusal("account") },
        { "prompt content", [&](auto* s) {
             symbol<TwoTexts>("palavo_palavoconfig_set_formatting_prompt_for_level")(config, good(), bad(), s);
             return true;
         }, utf8_refusal("content") },
        { "notes mode self", [&](auto* s) { notes_mode(unknown, 2, s); return true; }, self_refusal },
        { "notes mode byte", [&](auto* s) { notes_mode(config, 2, s); return true; }, byte_refusal("enabled") },
        { "remove provider", [&](auto* s) { return zero(symbol<OneText>("palavo_palavoconfig_remove_custom_provider")(config, bad(), s)); },
            utf8_refusal("id") },
        { "scalar self", [&](auto* s) { return zero(symbol<Counter>("palavo_palavoconfig_onboarding_progress")(unknown, s)); }, self_refusal },
        { "scalar byte", [&](auto* s) {
             return zero(uint64_t(symbol<FlagResult>("palavo_palavoconfig_set_overlay_expanded_by_default")(config, 7, s)));
         }, byte_refusal("enabled") },
        { "reset self", [&](auto* s) { reset(unknown, 2, 2, s); return true; }, self_refusal },
        { "reset keys", [&](auto* s) { reset(config, 2, 2, s); return true; }, byte_refusal("include_keys") },
        { "reset prompts", [&](auto* s) { reset(config, 1, 2, s); return true; }, byte_refusal("include_prompts") },
        { "rename self", [&](auto* s) { return zero(uint64_t(rename(unknown, bad(), bad(), s))); }, self_refusal },
        { "rename title", [&](auto* s) { return zero(uint64_t(rename(threads, good(), bad(), s))); }, utf8_refusal("title") },
        { "favorite id", [&](auto* s) { return zero(uint64_t(favorite(threads, bad(), 2, s))); }, utf8_refusal("id") },
        { "favorite byte", [&](auto* s) { return zero(uint64_t(favorite(threads, good(), 2, s))); }, byte_refusal("is_favorite") },
        { "markdown byte", [&](auto* s) {
             return zero(symbol<TextAndFlagBuffer>("palavo_palavothreads_export_thread_markdown")(threads, good(), 3, s));
         }, byte_refusal("assistant_only") },
        { "note self", [&](auto* s) { return zero(save(unknown, bad(), s)); }, self_refusal },
        { "note text", [&](auto* s) { return zero(save(notes, bad(), s)); }, utf8_refusal("text") },
        { "binding self", [&](auto* s) {
             symbol<TwoTexts>("palavo_palavohotkeys_set_mode_binding")(unknown, text_buffer(""), text_buffer(""), s);
             return true;
         }, self_refusal },
        { "mcp self", [&](auto* s) { return zero(symbol<Getter>("palavo_palavomcpadmin_list_servers")(unknown, s)); }, self_refusal },
        { "mcp other type", [&](auto* s) { return zero(symbol<Getter>("palavo_palavoagentstatus_capability_matrix")(admin, s)); },
            "Failed to convert arg 'self':\nunknown object handle " + std::to_string(admin) },
        { "mcp level", [&](auto* s) { symbol<TwoTexts>("palavo_palavomcpadmin_set_tool_permission")(admin, good(), bad(), s); return true; },
            utf8_refusal("level") },
        { "mcp name", [&](auto* s) {
             symbol<TwoTexts>("palavo_palavomcpadmin_update_server")(admin, bad(), text_buffer(""), s);
             return true;
         }, utf8_refusal("name") },
        { "diff raw", [&](auto* s) { return zero(diff(bad(), bad(), s)); }, utf8_refusal("raw") },
        { "diff edited", [&](auto* s) { return zero(diff(good(), bad(), s)); }, utf8_refusal("edited") },
        { "teach kind", [&](auto* s) {
             return zero(symbol<ThreeTextFunction>("palavo_quality_teach_span")(good(), good(), bad(), s));
         }, utf8_refusal("kind") },
        { "finalize canonical", [&](auto* s) {
             return zero(symbol<TwoTextFunction>("palavo_quality_finalize_correction")(good(), bad(), s));
         }, utf8_refusal("canonical") },
        { "attachment name", [&](auto* s) {
             return zero(symbol<TwoTextFunction>("palavo_save_pasted_attachment")(text_buffer(std::string_view("\0\0\0\0", 4)), bad(), s));
         }, utf8_refusal("name") },
    };
    for (auto const& each : cases) {
        PalavoCallStatus status {};
        EXPECT_TRUE(each.call(&status)) << each.what << ": a refused call returns zero";
        EXPECT_EQ(status.code, PALAVO_CALL_UNEXPECTED_ERROR) << each.what;
        EXPECT_EQ(take_text(status), each.text) << each.what;
    }
}

} // namespace
