// The exported PalavoThreads object and the composer's two paste functions.
#include <palavo/ffi.h>

#include "export_calls.h"
#include "threads/threads.h"

using namespace palavo::bridge;

namespace {

template<typename Body>
int8_t bool_call(PalavoCallStatus* status, Body body)
{
    return call_sync<int8_t>(status, body, [](bool value) { return int8_t(value ? 1 : 0); });
}

Arg<std::shared_ptr<PalavoThreads>> self_of(uint64_t handle) { return borrow<PalavoThreads>("self", handle); }

Arg<std::vector<std::uint8_t>> lift_bytes_arg(std::string_view name, PalavoBuffer buffer) { return lift_arg<std::vector<std::uint8_t>>(name, buffer); }

} // namespace

extern "C" {

uint64_t palavo_palavothreads_new(PalavoCallStatus* status)
{
    set_success(status);
    return issue_handle(std::make_shared<PalavoThreads>());
}

uint64_t palavo_palavothreads_clone(uint64_t handle, PalavoCallStatus* status) { return clone_of<PalavoThreads>(handle, status); }

void palavo_palavothreads_free(uint64_t handle, PalavoCallStatus* status) { free_of<PalavoThreads>(handle, status); }

PalavoBuffer palavo_palavothreads_load_thread(uint64_t handle, PalavoBuffer id, PalavoCallStatus* status)
{
    auto self = self_of(handle);
    auto thread_id = lift_string_arg("id", id);
    if (!all_lifted(status, self, thread_id))
        return {};
    return buffer_call(status, [&] { return (*self)->load_thread(*thread_id); });
}

PalavoBuffer palavo_palavothreads_list_threads(uint64_t handle, PalavoBuffer filter, PalavoCallStatus* status)
{
    auto self = self_of(handle);
    auto wanted = lift_arg<std::optional<PlThreadFilter>>("filter", filter);
    if (!all_lifted(status, self, wanted))
        return {};
    return buffer_call(status, [&] { return (*self)->list_threads(*wanted); });
}

PalavoBuffer palavo_palavothreads_search_threads(uint64_t handle, PalavoBuffer query, PalavoCallStatus* status)
{
    auto self = self_of(handle);
    auto text = lift_string_arg("query", query);
    if (!all_lifted(status, self, text))
        return {};
    return buffer_call(status, [&] { return (*self)->search_threads(*text); });
}

void palavo_palavothreads_delete_thread(uint64_t handle, PalavoBuffer id, PalavoCallStatus* status)
{
    auto self = self_of(handle);
    auto thread_id = lift_string_arg("id", id);
    if (!all_lifted(status, self, thread_id))
        return;
    call_sync<int>(status, [&] { return (*self)->delete_thread(*thread_id); }, [](auto const&) { return 0; });
}

int8_t palavo_palavothreads_rename_thread(uint64_t handle, PalavoBuffer id, PalavoBuffer title, PalavoCallStatus* status)
{
    auto self = self_of(handle);
    auto thread_id = lift_string_arg("id", id);
    auto text = lift_string_arg("title", title);
    if (!all_lifted(status, self, thread_id, text))
        return 0;
    return bool_call(status, [&] { return (*self)->rename_thread(*thread_id, *text); });
}

int8_t palavo_palavothreads_set_generated_title(uint64_t handle, PalavoBuffer id, PalavoBuffer title, PalavoCallStatus* status)
{
    auto self = self_of(handle);
    auto thread_id = lift_string_arg("id", id);
    auto text = lift_string_arg("title", title);
    if (!all_lifted(status, self, thread_id, text))
        return 0;
    return bool_call(status, [&] { return (*self)->set_generated_title(*thread_id, *text); });
}

int8_t palavo_palavothreads_set_thread_favorite(uint64_t handle, PalavoBuffer id, int8_t is_favorite, PalavoCallStatus* status)
{
    auto self = self_of(handle);
    auto thread_id = lift_string_arg("id", id);
    if (!all_lifted(status, self, thread_id))
        return 0;
    if (is_favorite != 0 && is_favorite != 1) {
        set_unexpected(status, "Failed to convert arg 'is_favorite':\nunexpected byte for Boolean");
        return 0;
    }
    return bool_call(status, [&] { return (*self)->set_thread_favorite(*thread_id, is_favorite == 1); });
}

PalavoBuffer palavo_palavothreads_generate_thread_id(uint64_t handle, PalavoCallStatus* status)
{
    auto self = self_of(handle);
    if (!all_lifted(status, self))
        return {};
    set_success(status);
    return lower((*self)->generate_thread_id());
}

PalavoBuffer palavo_palavothreads_export_thread_markdown(uint64_t handle, PalavoBuffer id, int8_t assistant_only,
    PalavoCallStatus* status)
{
    auto self = self_of(handle);
    auto thread_id = lift_string_arg("id", id);
    if (!all_lifted(status, self, thread_id))
        return {};
    if (assistant_only != 0 && assistant_only != 1) {
        set_unexpected(status, "Failed to convert arg 'assistant_only':\nunexpected byte for Boolean");
        return {};
    }
    return buffer_call(status, [&] { return (*self)->export_thread_markdown(*thread_id, assistant_only == 1); });
}

PalavoBuffer palavo_palavothreads_recent_history(uint64_t handle, uint32_t limit, PalavoCallStatus* status)
{
    auto self = self_of(handle);
    if (!all_lifted(status, self))
        return {};
    set_success(status);
    return lower((*self)->recent_history(limit));
}

PalavoBuffer palavo_palavothreads_read_history_text(uint64_t handle, PalavoBuffer path, PalavoCallStatus* status)
{
    auto self = self_of(handle);
    auto file = lift_string_arg("path", path);
    if (!all_lifted(status, self, file))
        return {};
    return buffer_call(status, [&] { return (*self)->read_history_text(*file); });
}

PalavoBuffer palavo_palavothreads_history_document(uint64_t handle, PalavoBuffer path, PalavoCallStatus* status)
{
    auto self = self_of(handle);
    auto file = lift_string_arg("path", path);
    if (!all_lifted(status, self, file))
        return {};
    return buffer_call(status, [&] { return (*self)->history_document(*file); });
}

PalavoBuffer palavo_palavothreads_commit_history_revision(uint64_t handle, PalavoBuffer path, uint64_t source_revision,
    PalavoBuffer rendered_text, PalavoBuffer kind, PalavoBuffer detail, PalavoCallStatus* status)
{
    auto self = self_of(handle);
    auto file = lift_string_arg("path", path);
    auto text = lift_string_arg("rendered_text", rendered_text);
    auto revision_kind = lift_arg<PlArchiveRevisionKind>("kind", kind);
    auto pass = lift_arg<std::optional<std::string>>("detail", detail);
    if (!all_lifted(status, self, file, text, revision_kind, pass))
        return {};
    return buffer_call(status, [&] { return (*self)->commit_history_revision(*file, source_revision, *text, *revision_kind, *pass); });
}

PalavoBuffer palavo_palavothreads_navigate_history_revision(uint64_t handle, PalavoBuffer path, uint64_t source_revision,
    uint64_t step, PalavoCallStatus* status)
{
    auto self = self_of(handle);
    auto file = lift_string_arg("path", path);
    if (!all_lifted(status, self, file))
        return {};
    return buffer_call(status, [&] { return (*self)->navigate_history_revision(*file, source_revision, step); });
}

PalavoBuffer palavo_palavothreads_history_audio_path(uint64_t handle, PalavoBuffer path, PalavoCallStatus* status)
{
    auto self = self_of(handle);
    auto file = lift_string_arg("path", path);
    if (!all_lifted(status, self, file))
        return {};
    set_success(status);
    return lower((*self)->history_audio_path(*file));
}

PalavoBuffer palavo_palavothreads_search_bus_conversations(uint64_t handle, PalavoBuffer root_path, PalavoBuffer query,
    PalavoCallStatus* status)
{
    auto self = self_of(handle);
    auto root = lift_string_arg("root_path", root_path);
    auto text = lift_string_arg("query", query);
    if (!all_lifted(status, self, root, text))
        return {};
    return buffer_call(status, [&] { return (*self)->search_bus_conversations(*root, *text); });
}

PalavoBuffer palavo_save_pasted_image(PalavoBuffer data, PalavoCallStatus* status)
{
    auto bytes = lift_bytes_arg("data", data);
    if (!all_lifted(status, bytes))
        return {};
    return buffer_call(status, [&] { return save_pasted_image(*bytes); });
}

PalavoBuffer palavo_save_pasted_attachment(PalavoBuffer data, PalavoBuffer name, PalavoCallStatus* status)
{
    auto bytes = lift_bytes_arg("data", data);
    auto file_name = lift_string_arg("name", name);
    if (!all_lifted(status, bytes, file_name))
        return {};
    return buffer_call(status, [&] { return save_pasted_attachment(*bytes, *file_name); });
}

} // extern "C"
