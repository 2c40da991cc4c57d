#include <palavo/cli/transcribe.h>

namespace palavo::cli {

Result<void> transcribe_files(Transcribe const& args)
{
    if (args.json)
        return err(ErrorKind::invalid_argument, "--json belongs to `transcribe live`; file mode already prints plain text");
    if (args.files.empty())
        return err(ErrorKind::invalid_argument, "missing <FILES> (or use `palavo transcribe live`)");
    return err(ErrorKind::unsupported, "transcribe is not available in this build");
}

} // namespace palavo::cli
