#include <palavo/cli/blocking_runtime.h>

#include <palavo/runtime/async_runtime.h>

namespace palavo::cli {

Result<std::unique_ptr<runtime::Runtime>> blocking_runtime()
{
    // Zero workers: one per processor core.
    auto built = runtime::Runtime::build({});
    if (!built)
        return err(Error(built.error().message, ErrorKind::unavailable));
    return std::move(*built);
}

} // namespace palavo::cli
