// Every exported object's clone and free, driven through the shared library
// as the shell loads it: the refusal of an unknown or stale handle is one
// fixed text, and a live handle's references count up and down. A method's
// refusals come in argument order, `self` first.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <palavo/ffi.h>
#include <palavo/testing/build_paths.h>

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

TEST(ExportedHandles, AMethodsRefusalsComeInArgumentOrder)
{
    ASSERT_NE(library(), nullptr) << dlerror();
    PalavoCallStatus status {};
    uint64_t config = symbol<NewCall>("palavo_palavoconfig_new")(&status);
    ASSERT_EQ(status.code, PALAVO_CALL_SUCCESS);
    uint64_t unknown = 0x5eed'0000'0002;
    struct TwoTextCase {
        char const* method;
        uint64_t handle;
        std::string_view first, second;
        std::string refusal;
    };
    std::string const self_refusal = "Failed to convert arg 'self':\nunknown object handle " + std::to_string(unknown);
    TwoTextCase const two_texts[] = {
        { "palavo_palavoconfig_update_config", unknown, bad_utf8, bad_utf8, self_refusal },
        { "palavo_palavoconfig_update_config", config, bad_utf8, bad_utf8, "Failed to convert arg 'key':\ninvalid UTF-8 in string" },
        { "palavo_palavoconfig_update_config", config, "k", bad_utf8, "Failed to convert arg 'value':\ninvalid UTF-8 in string" },
        { "palavo_palavoconfig_set_api_key", config, bad_utf8, "s", "Failed to convert arg 'account':\ninvalid UTF-8 in string" },
        { "palavo_palavoconfig_set_formatting_prompt_for_level", config, "l", bad_utf8,
            "Failed to convert arg 'content':\ninvalid UTF-8 in string" },
    };
    for (auto const& each : two_texts) {
        status = {};
        symbol<TwoTexts>(each.method)(each.handle, text_buffer(each.first), text_buffer(each.second), &status);
        EXPECT_EQ(status.code, PALAVO_CALL_UNEXPECTED_ERROR) << each.method;
        EXPECT_EQ(take_text(status), each.refusal) << each.method;
    }

    status = {};
    symbol<OneFlag>("palavo_palavoconfig_set_notes_mode")(unknown, 2, &status);
    EXPECT_EQ(take_text(status), self_refusal);
    symbol<OneFlag>("palavo_palavoconfig_set_notes_mode")(config, 2, &status);
    EXPECT_EQ(status.code, PALAVO_CALL_UNEXPECTED_ERROR);
    EXPECT_EQ(take_text(status), "Failed to convert arg 'enabled':\nunexpected byte for Boolean");
    PalavoBuffer none = symbol<OneText>("palavo_palavoconfig_remove_custom_provider")(config, text_buffer(bad_utf8), &status);
    EXPECT_EQ(none.data, nullptr);
    EXPECT_EQ(take_text(status), "Failed to convert arg 'id':\ninvalid UTF-8 in string");

    // Scalar results: zero with the refusal. No call here passes every lift, so nothing is reset.
    EXPECT_EQ(symbol<Counter>("palavo_palavoconfig_onboarding_progress")(unknown, &status), 0u);
    EXPECT_EQ(take_text(status), self_refusal);
    EXPECT_EQ(symbol<FlagResult>("palavo_palavoconfig_set_overlay_expanded_by_default")(config, 7, &status), 0);
    EXPECT_EQ(take_text(status), "Failed to convert arg 'enabled':\nunexpected byte for Boolean");
    auto reset = symbol<TwoFlags>("palavo_palavoconfig_reset_app_data");
    reset(unknown, 2, 2, &status);
    EXPECT_EQ(take_text(status), self_refusal);
    reset(config, 2, 2, &status);
    EXPECT_EQ(take_text(status), "Failed to convert arg 'include_keys':\nunexpected byte for Boolean");
    reset(config, 1, 2, &status);
    EXPECT_EQ(status.code, PALAVO_CALL_UNEXPECTED_ERROR);
    EXPECT_EQ(take_text(status), "Failed to convert arg 'include_prompts':\nunexpected byte for Boolean");

    symbol<FreeCall>("palavo_palavoconfig_free")(config, &status);
    EXPECT_EQ(status.code, PALAVO_CALL_SUCCESS);
}

TEST(ExportedHandles, ThreadsRefusalsComeInArgumentOrder)
{
    ASSERT_NE(library(), nullptr) << dlerror();
    PalavoCallStatus status {};
    uint64_t threads = symbol<NewCall>("palavo_palavothreads_new")(&status);
    ASSERT_EQ(status.code, PALAVO_CALL_SUCCESS);
    uint64_t unknown = 0x5eed'0000'0003;
    std::string const self_refusal = "Failed to convert arg 'self':\nunknown object handle " + std::to_string(unknown);
    auto rename = symbol<TwoTextsFlag>("palavo_palavothreads_rename_thread");
    EXPECT_EQ(rename(unknown, text_buffer(bad_utf8), text_buffer(bad_utf8), &status), 0);
    EXPECT_EQ(take_text(status), self_refusal);
    EXPECT_EQ(rename(threads, text_buffer("t"), text_buffer(bad_utf8), &status), 0);
    EXPECT_EQ(take_text(status), "Failed to convert arg 'title':\ninvalid UTF-8 in string");
    auto favorite = symbol<TextAndFlag>("palavo_palavothreads_set_thread_favorite");
    EXPECT_EQ(favorite(threads, text_buffer(bad_utf8), 2, &status), 0);
    EXPECT_EQ(take_text(status), "Failed to convert arg 'id':\ninvalid UTF-8 in string");
    EXPECT_EQ(favorite(threads, text_buffer("t"), 2, &status), 0);
    EXPECT_EQ(status.code, PALAVO_CALL_UNEXPECTED_ERROR);
    EXPECT_EQ(take_text(status), "Failed to convert arg 'is_favorite':\nunexpected byte for Boolean");
    auto markdown = symbol<TextAndFlagBuffer>("palavo_palavothreads_export_thread_markdown");
    EXPECT_EQ(markdown(threads, text_buffer("t"), 3, &status).data, nullptr);
    EXPECT_EQ(take_text(status), "Failed to convert arg 'assistant_only':\nunexpected byte for Boolean");
    symbol<FreeCall>("palavo_palavothreads_free")(threads, &status);
    EXPECT_EQ(status.code, PALAVO_CALL_SUCCESS);
}

TEST(ExportedHandles, NotesAndBindingsRefusals)
{
    ASSERT_NE(library(), nullptr) << dlerror();
    PalavoCallStatus status {};
    uint64_t notes = symbol<NewCall>("palavo_palavonotes_new")(&status);
    ASSERT_EQ(status.code, PALAVO_CALL_SUCCESS);
    uint64_t unknown = 0x5eed'0000'0004;
    std::string const self_refusal = "Failed to convert arg 'self':\nunknown object handle " + std::to_string(unknown);
    auto save = symbol<OneText>("palavo_palavonotes_save_text");
    EXPECT_EQ(save(unknown, text_buffer(bad_utf8), &status).data, nullptr);
    EXPECT_EQ(take_text(status), self_refusal);
    EXPECT_EQ(save(notes, text_buffer(bad_utf8), &status).data, nullptr);
    EXPECT_EQ(take_text(status), "Failed to convert arg 'text':\ninvalid UTF-8 in string");
    symbol<TwoTexts>("palavo_palavohotkeys_set_mode_binding")(unknown, text_buffer(""), text_buffer(""), &status);
    EXPECT_EQ(status.code, PALAVO_CALL_UNEXPECTED_ERROR);
    EXPECT_EQ(take_text(status), self_refusal);
    symbol<FreeCall>("palavo_palavonotes_free")(notes, &status);
    EXPECT_EQ(status.code, PALAVO_CALL_SUCCESS);
}

TEST(ExportedHandles, McpAdminRefusals)
{
    ASSERT_NE(library(), nullptr) << dlerror();
    PalavoCallStatus status {};
    uint64_t admin = symbol<NewCall>("palavo_palavomcpadmin_new")(&status);
    ASSERT_EQ(status.code, PALAVO_CALL_SUCCESS);
    uint64_t unknown = 0x5eed'0000'0005;
    std::string const self_refusal = "Failed to convert arg 'self':\nunknown object handle " + std::to_string(unknown);
    EXPECT_EQ(symbol<Getter>("palavo_palavomcpadmin_list_servers")(unknown, &status).data, nullptr);
    EXPECT_EQ(take_text(status), self_refusal);
    EXPECT_EQ(symbol<Getter>("palavo_palavoagentstatus_capability_matrix")(admin, &status).data, nullptr);
    EXPECT_EQ(take_text(status), "Failed to convert arg 'self':\nunknown object handle " + std::to_string(admin));
    auto permission = symbol<TwoTexts>("palavo_palavomcpadmin_set_tool_permission");
    permission(admin, text_buffer("tool"), text_buffer(bad_utf8), &status);
    EXPECT_EQ(take_text(status), "Failed to convert arg 'level':\ninvalid UTF-8 in string");
    auto update = symbol<TwoTexts>("palavo_palavomcpadmin_update_server");
    update(admin, text_buffer(bad_utf8), text_buffer(""), &status);
    EXPECT_EQ(status.code, PALAVO_CALL_UNEXPECTED_ERROR);
    EXPECT_EQ(take_text(status), "Failed to convert arg 'name':\ninvalid UTF-8 in string");
    symbol<FreeCall>("palavo_palavomcpadmin_free")(admin, &status);
    EXPECT_EQ(status.code, PALAVO_CALL_SUCCESS);
}

TEST(ExportedHandles, AFunctionsRefusalsComeInArgumentOrder)
{
    ASSERT_NE(library(), nullptr) << dlerror();
    PalavoCallStatus status {};
    auto diff = symbol<TwoTextFunction>("palavo_quality_diff_spans");
    EXPECT_EQ(diff(text_buffer(bad_utf8), text_buffer(bad_utf8), &status).data, nullptr);
    EXPECT_EQ(status.code, PALAVO_CALL_UNEXPECTED_ERROR);
    EXPECT_EQ(take_text(status), "Failed to convert arg 'raw':\ninvalid UTF-8 in string");
    diff(text_buffer("a"), text_buffer(bad_utf8), &status);
    EXPECT_EQ(take_text(status), "Failed to convert arg 'edited':\ninvalid UTF-8 in string");
    auto teach = symbol<ThreeTextFunction>("palavo_quality_teach_span");
    teach(text_buffer("a"), text_buffer("b"), text_buffer(bad_utf8), &status);
    EXPECT_EQ(take_text(status), "Failed to convert arg 'kind':\ninvalid UTF-8 in string");
    auto finalize = symbol<TwoTextFunction>("palavo_quality_finalize_correction");
    finalize(text_buffer("a"), text_buffer(bad_utf8), &status);
    EXPECT_EQ(take_text(status), "Failed to convert arg 'canonical':\ninvalid UTF-8 in string");
    auto attachment = symbol<TwoTextFunction>("palavo_save_pasted_attachment");
    attachment(text_buffer(std::string_view("\0\0\0\0", 4)), text_buffer(bad_utf8), &status);
    EXPECT_EQ(status.code, PALAVO_CALL_UNEXPECTED_ERROR);
    EXPECT_EQ(take_text(status), "Failed to convert arg 'name':\ninvalid UTF-8 in string");
}

} // namespace
