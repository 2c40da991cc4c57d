/*
 * Turns two transcripts, plus an optional human one, into a comparison report, or reports on
 * built-in proof inputs. Inputs are read in full first, then one report object is rendered as
 * text, optional JSON and an optional HTML page. The first failure stops the run, so output
 * already written to stdout stays there.
 */
#include <palavo/cli/teach.h>

#include <palavo/base/fs.h>
#include <palavo/cli/output.h>
#include <palavo/quality/teacher.h>

#include <fmt/format.h>

#include <sys/stat.h>

namespace palavo::cli {

namespace {

Result<std::string> read_transcript(fs::path const& path, std::string_view role)
{
    return TRY_CONTEXT(read_file_bounded(path, teach_read_limit), "read {} {}", role, path.string());
}

// Replaced whole through a temporary, so a reader never sees half a page; a
// page already there keeps its permission bits.
Result<void> write_page(fs::path const& path, std::string_view page)
{
    AtomicWrite how { .mode = 0600 };
    struct stat st {};
    // lstat does not follow a symlink, so a link at this path lends no mode and the page gets
    // 0600.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        how.mode = st.st_mode & 07777;
        how.exact_mode = true;
    }
    // A bare name such as "out.html" becomes "./out.html", so the target has a parent directory.
    auto target = path.has_parent_path() ? path : fs::path(".") / path;
    return replace_file_atomic(target, page, how);
}

} // namespace

Result<void> teacher_report(quality::teacher::TeacherInputs const& inputs, std::optional<fs::path> const& html, bool json)
{
    namespace teacher = quality::teacher;
    auto report = teacher::teach(inputs);
    TRY(write_stdout(teacher::render_text(report)));
    if (json)
        TRY(write_stdout(teacher::render_json(report) + "\n"));
    if (html) {
        TRY_CONTEXT(write_page(*html, teacher::render_html(report)), "write {}", html->string());
        TRY(write_stdout(fmt::format("HTML report: {}\n", html->string())));
    }
    // Checked last, so the empty report is still printed and saved before the command fails. One
    // empty side alone is accepted.
    if (report.live_token_count == 0 && report.whisper_token_count == 0)
        return err(ErrorKind::invalid_argument, "both live and whisper are empty");
    return {};
}

Result<void> run_teach(Teach const& args)
{
    if (auto const* proof = std::get_if<Proof>(&args.command))
        return teacher_report(quality::teacher::proof_inputs(), proof->html, proof->json);
    auto const& compare = std::get<Compare>(args.command);
    quality::teacher::TeacherInputs inputs;
    inputs.live = TRY(read_transcript(compare.live, "live"));
    inputs.whisper = TRY(read_transcript(compare.whisper, "whisper"));
    if (compare.human)
        inputs.human = TRY(read_transcript(*compare.human, "human"));
    inputs.label = compare.label ? *compare.label : fmt::format("{} vs {}", compare.live.string(), compare.whisper.string());
    return teacher_report(inputs, compare.html, compare.json);
}

} // namespace palavo::cli
