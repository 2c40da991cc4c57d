// The exported PalavoThreads object and the composer's two paste functions.
#include <palavo/ffi.h>

#include "export_calls.h"
#include "threads/threads.h"

using namespace palavo::bridge;

namespace {

// Lets both paste functions lift their byte arguments the same way, with the argument's name kept
// beside the value.
Arg<std::vector<std::uint8_t>> lift_bytes_arg(std::string_view name, PalavoBuffer buffer) { return lift_arg<std::vector<std::uint8_t>>(name, buffer); }

} // namespace

extern "C" {

// Returns the new object as an integer handle, which the shell passes to every method below.
uint64_t palavo_palavothreads_new(PalavoCallStatus* status) { return new_of<PalavoThreads>(status); }

// Gives the shell a further handle to the object, to be released by its own call to free.
uint64_t palavo_palavothreads_clone(uint64_t handle, PalavoCallStatus* status) { return clone_of<PalavoThreads>(handle, status); }

// Ends the use of this handle; it must not be passed to another call afterwards.
void palavo_palavothreads_free(uint64_t handle, PalavoCallStatus* status) { free_of<PalavoThreads>(handle, status); }

// Shows the pattern of the method exports: the handle selects the object, the buffers are lifted
// to C++ values, and the member runs with them. The result goes back in a buffer and a failure
// through `status`.
PalavoBuffer palavo_palavothreads_load_thread(uint64_t handle, PalavoBuffer id, PalavoCallStatus* status)
{
    return buffer_method<PalavoThreads>(handle, status, &PalavoThreads::load_thread, lift_string_arg("id", id));
}

PalavoBuffer palavo_palavothreads_list_threads(uint64_t handle, PalavoBuffer filter, PalavoCallStatus* status)
{
    // The optional filter crosses as an encoded buffer even when it is absent, so the shell has to
    // encode the empty case too.
    return buffer_method<PalavoThreads>(handle, status, &PalavoThreads::list_threads,
        lift_arg<std::optional<PlThreadFilter>>("filter", filter));
}

PalavoBuffer palavo_palavothreads_search_threads(uint64_t handle, PalavoBuffer query, PalavoCallStatus* status)
{
    return buffer_method<PalavoThreads>(handle, status, &PalavoThreads::search_threads, lift_string_arg("query", query));
}

void palavo_palavothreads_delete_thread(uint64_t handle, PalavoBuffer id, PalavoCallStatus* status)
{
    // A successful delete has no value to return, so `status` is the only sign of the outcome.
    void_method<PalavoThreads>(handle, status, &PalavoThreads::delete_thread, lift_string_arg("id", id));
}

int8_t palavo_palavothreads_rename_thread(uint64_t handle, PalavoBuffer id, PalavoBuffer title, PalavoCallStatus* status)
{
    // The bool comes back as an int8_t, which has no room for an error. The caller must look at
    // `status` before trusting a 0. Id and title are both strings, so swapping them here would
    // still compile.
    return scalar_method<int8_t, PalavoThreads>(handle, status, &PalavoThreads::rename_thread, lift_string_arg("id", id),
        lift_string_arg("title", title));
}

int8_t palavo_palavothreads_set_generated_title(uint64_t handle, PalavoBuffer id, PalavoBuffer title, PalavoCallStatus* status)
{
    return scalar_method<int8_t, PalavoThreads>(handle, status, &PalavoThreads::set_generated_title, lift_string_arg("id", id),
        lift_string_arg("title", title));
}

int8_t palavo_palavothreads_set_thread_favorite(uint64_t handle, PalavoBuffer id, int8_t is_favorite, PalavoCallStatus* status)
{
    // The flag arrives as an int8_t, the C form of a bool, and is lifted under its name like the
    // buffers.
    return scalar_method<int8_t, PalavoThreads>(handle, status, &PalavoThreads::set_thread_favorite, lift_string_arg("id", id),
        lift_bool_arg("is_favorite", is_favorite));
}

PalavoBuffer palavo_palavothreads_generate_thread_id(uint64_t handle, PalavoCallStatus* status)
{
    return buffer_method<PalavoThreads>(handle, status, &PalavoThreads::generate_thread_id);
}

PalavoBuffer palavo_palavothreads_export_thread_markdown(uint64_t handle, PalavoBuffer id, int8_t assistant_only,
    PalavoCallStatus* status)
{
    // The file name uses the current local time; the variant that takes a given time is not
    // exported here.
    return buffer_method<PalavoThreads>(handle, status, &PalavoThreads::export_thread_markdown, lift_string_arg("id", id),
        lift_bool_arg("assistant_only", assistant_only));
}

PalavoBuffer palavo_palavothreads_recent_history(uint64_t handle, uint32_t limit, PalavoCallStatus* status)
{
    // The limit is a plain integer that needs no lifting, so the lambda captures it and takes only
    // the object.
    return buffer_method<PalavoThreads>(handle, status,
        [limit](PalavoThreads& self) { return self.recent_history(limit); });
}

PalavoBuffer palavo_palavothreads_read_history_text(uint64_t handle, PalavoBuffer path, PalavoCallStatus* status)
{
    return buffer_method<PalavoThreads>(handle, status, &PalavoThreads::read_history_text, lift_string_arg("path", path));
}

PalavoBuffer palavo_palavothreads_history_document(uint64_t handle, PalavoBuffer path, PalavoCallStatus* status)
{
    return buffer_method<PalavoThreads>(handle, status, &PalavoThreads::history_document, lift_string_arg("path", path));
}

PalavoBuffer palavo_palavothreads_commit_history_revision(uint64_t handle, PalavoBuffer path, uint64_t source_revision,
    PalavoBuffer rendered_text, PalavoBuffer kind, PalavoBuffer detail, PalavoCallStatus* status)
{
    // The revision number is captured, while the four buffers are lifted and arrive as parameters
    // in the order listed. That order must match the lambda: path and rendered_text are both
    // strings, so the compiler would not notice a swap.
    return buffer_method<PalavoThreads>(handle, status,
        [source_revision](PalavoThreads& self, std::string const& file, std::string const& text, PlArchiveRevisionKind const& revision_kind, std::optional<std::string> const& pass) { return self.commit_history_revision(file, source_revision, text, revision_kind, pass); },
        lift_string_arg("path", path), lift_string_arg("rendered_text", rendered_text), lift_arg<PlArchiveRevisionKind>("kind", kind), lift_arg<std::optional<std::string>>("detail", detail));
}

PalavoBuffer palavo_palavothreads_navigate_history_revision(uint64_t handle, PalavoBuffer path, uint64_t source_revision,
    uint64_t step, PalavoCallStatus* status)
{
    // Both captured numbers are uint64_t, so keep their order in the call: first the revision the
    // shell is based on, then the index of the version to select.
    return buffer_method<PalavoThreads>(handle, status,
        [source_revision, step](PalavoThreads& self, std::string const& file) { return self.navigate_history_revision(file, source_revision, step); },
        lift_string_arg("path", path));
}

PalavoBuffer palavo_palavothreads_history_audio_path(uint64_t handle, PalavoBuffer path, PalavoCallStatus* status)
{
    // A transcript without audio comes back as an encoded empty optional, not as an error in
    // `status`.
    return buffer_method<PalavoThreads>(handle, status, &PalavoThreads::history_audio_path, lift_string_arg("path", path));
}

PalavoBuffer palavo_palavothreads_search_bus_conversations(uint64_t handle, PalavoBuffer root_path, PalavoBuffer query,
    PalavoCallStatus* status)
{
    // Two string arguments again; their order must follow the member's parameters, root path
    // first.
    return buffer_method<PalavoThreads>(handle, status, &PalavoThreads::search_bus_conversations,
        lift_string_arg("root_path", root_path), lift_string_arg("query", query));
}

PalavoBuffer palavo_save_pasted_image(PalavoBuffer data, PalavoCallStatus* status)
{
    // A free function, so there is no handle. The lifted vector owns the bytes while the call
    // runs, and save_pasted_image sees them as a span without another copy.
    return buffer_function(status, [](std::vector<std::uint8_t> const& bytes) { return save_pasted_image(bytes); },
        lift_bytes_arg("data", data));
}

PalavoBuffer palavo_save_pasted_attachment(PalavoBuffer data, PalavoBuffer name, PalavoCallStatus* status)
{
    // The lambda gives the template one concrete signature and turns the vector into the span that
    // the function expects.
    return buffer_function(status,
        [](std::vector<std::uint8_t> const& bytes, std::string const& file_name) { return save_pasted_attachment(bytes, file_name); },
        lift_bytes_arg("data", data), lift_string_arg("name", name));
}

} // extern "C"
