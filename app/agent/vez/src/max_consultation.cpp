/*
 * Owns one consultation and hands its work to a ConsultationRuntime that is built when first
 * needed. Turns pass through prepare_turn, which attaches the options and a provider admitted for
 * that turn's own snapshot, and then go to the runtime. Readiness assessment bypasses the runtime
 * and streams from a provider of its own. One mutex guards the startup data, the built runtime and
 * the closed flag; while the object is neither built nor closed, the startup data is present.
 */
#include <palavo/agent/vez/max_consultation.h>

#include <boost/asio/strand.hpp>

#include <palavo/agent/providers/provider_factory.h>

namespace palavo::agent::vez {

std::shared_ptr<MaxConsultation> MaxConsultation::start_deferred(std::string id, config::RuntimeSettingsSnapshot const& snapshot,
    ToolRegistryFactory registry_factory, std::optional<ToolApprovalCallback> approval, ConsultationUiSink ui_sink,
    std::filesystem::path turn_lease_path, MaxConsultationServices services)
{
    // Plain new is used because the constructor is private, out of std::make_shared's reach.
    // Shared ownership from the start is what lets prepare call shared_from_this.
    return std::shared_ptr<MaxConsultation>(new MaxConsultation(std::move(id), Startup { snapshot, runtime::current() },
        std::move(registry_factory), std::move(approval), std::move(ui_sink), std::move(turn_lease_path), std::move(services)));
}

MaxConsultation::MaxConsultation(std::string id, Startup startup, ToolRegistryFactory registry_factory,
    std::optional<ToolApprovalCallback> approval, ConsultationUiSink ui_sink, std::filesystem::path lease_path,
    MaxConsultationServices services)
    : m_id(std::move(id))
    , m_services(std::move(services))
    , m_startup(std::move(startup))
    , m_registry_factory(std::move(registry_factory))
    , m_approval(std::move(approval))
    , m_ui_sink(std::move(ui_sink))
    , m_lease_path(std::move(lease_path))
{
}

Result<std::unique_ptr<AgentProvider>> MaxConsultation::make_provider(config::RuntimeSettingsSnapshot const& snapshot) const
{
    if (m_services.provider)
        return m_services.provider(snapshot);
    return providers::create_agent_provider(snapshot);
}

Result<ConsultationRuntime> MaxConsultation::runtime()
{
    // Held for the whole build, so racing callers wait and then get the same runtime. The
    // registry, provider and gateway callbacks run under it and must not call runtime() or close()
    // on this object, as the mutex is not recursive.
    std::lock_guard lock(m_mutex);
    if (m_closed)
        return err("Vez consultation is closed");
    if (m_runtime)
        return *m_runtime;
    // On failure TRY returns here with m_startup untouched, which is what allows the next call to
    // try again. It is dropped only after success.
    auto built = TRY(build_runtime(*m_startup));
    m_runtime = built;
    m_startup.reset();
    return built;
}

Result<ConsultationRuntime> MaxConsultation::build_runtime(Startup const& startup)
{
    auto registry = m_registry_factory ? m_registry_factory() : std::make_shared<ToolRegistry const>();
    // The handle captured at construction wins; the one current on the building thread is used
    // only when there was none.
    auto handle = startup.runtime ? startup.runtime : runtime::current();
    if (!handle)
        return err("Vez consultation needs an asynchronous runtime");
    auto provider = TRY(make_provider(startup.snapshot));
    boost::asio::any_io_executor executor = boost::asio::make_strand(handle->executor());
    // The session and the consultation runtime are given this same channel, and it runs on the
    // same strand as the runtime.
    auto events = std::make_shared<AgentUiChannel>(executor, 64);
    std::shared_ptr<AgentProvider> shared(std::move(provider));
    // The callback, like the sink and lease path below, is copied rather than moved out of the
    // member, because a later step may fail and the build be repeated.
    auto session = m_approval ? AgentSession(shared, std::move(registry), events).with_tool_approval(m_id, *m_approval)
                              : AgentSession(shared, std::move(registry), events);
    auto gateway = TRY(m_services.gateway ? m_services.gateway() : ThreadDeliveryGateway::create());
    auto options = m_services.options;
    // Set after copying the services' options, so a lease path given there is overridden.
    options.turn_lease_path = m_lease_path;
    return ConsultationRuntime::start(executor, m_id, std::move(session), events, gateway, m_ui_sink, std::move(options));
}

void MaxConsultation::close()
{
    std::lock_guard lock(m_mutex);
    m_closed = true;
}

boost::asio::awaitable<Result<void>> MaxConsultation::close_if_idle()
{
    // A copy of the handle taken under the lock, so that it can be used once the lock is released.
    std::optional<ConsultationRuntime> built;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            co_return err("consultation already closing or closed");
        if (!m_runtime) {
            // Marked under the same lock that saw no runtime, so no build can slip in between.
            m_closed = true;
            m_startup.reset();
            co_return Result<void> {};
        }
        built = *m_runtime;
    }
    // The owner's answer is awaited without the state mutex held.
    auto closed = co_await built->close_if_idle();
    // The flag is still unset here, so after a refusal runtime() keeps handing out the built
    // runtime.
    if (!closed)
        co_return std::unexpected(std::move(closed.error()));
    std::lock_guard lock(m_mutex);
    m_closed = true;
    co_return Result<void> {};
}

Result<StreamOptions> MaxConsultation::stream_options(config::RuntimeSettingsSnapshot const& snapshot) const
{
    return vez_stream_options(snapshot);
}

Result<AdmittedConsultationProvider> MaxConsultation::admitted_provider(config::RuntimeSettingsSnapshot const& snapshot) const
{
    auto options = TRY(stream_options(snapshot));
    // The fingerprint and the provider come from the same snapshot, so the pair handed to the
    // runtime belongs together.
    auto fingerprint = consultation_fingerprint(snapshot, options, m_services.account_ids ? m_services.account_ids : process_account_ids());
    auto provider = TRY(make_provider(snapshot));
    return AdmittedConsultationProvider { std::move(fingerprint), std::shared_ptr<AgentProvider>(std::move(provider)),
        std::move(options) };
}

Result<ConsultationTurn> MaxConsultation::prepare_turn(std::string turn_id, std::string text,
    std::vector<ImageAttachment> images, config::RuntimeSettingsSnapshot const& snapshot) const
{
    if (snapshot.formatting_policy != config::FormattingPolicy::Vez)
        return err("Vez consultation is not selected");
    auto options = TRY(stream_options(snapshot));
    auto admitted = TRY(admitted_provider(snapshot));
    ConsultationTurn turn;
    turn.turn_id = std::move(turn_id);
    turn.text = std::move(text);
    turn.images = std::move(images);
    // The turn's fields are copied from options derived here, while the admitted provider carries
    // its own set from the same snapshot.
    turn.model = options.model;
    turn.system_prompt = options.instructions;
    turn.max_tokens = options.max_output_tokens;
    turn.temperature = options.temperature;
    turn.reset_chain = options.fresh_chain;
    turn.provider_name = snapshot.assistive_lane.provider.provider.as_string();
    turn.policy = snapshot.formatting_policy;
    turn.admitted_provider = std::move(admitted);
    return turn;
}

Result<OneShotReceiver<Result<ConsultationAnswer>>> MaxConsultation::enqueue(std::string turn_id, std::string text,
    std::vector<ImageAttachment> images, config::RuntimeSettingsSnapshot const& snapshot)
{
    // The runtime comes first, so a closed consultation is reported before problems with the
    // snapshot, and this call may block on the first build.
    auto consultation = TRY(runtime());
    auto turn = TRY(prepare_turn(std::move(turn_id), std::move(text), std::move(images), snapshot));
    return consultation.enqueue(std::move(turn));
}

// The snapshot is taken by value because it is read again after the coroutine has been suspended.
boost::asio::awaitable<Result<ConsultationPreparation>> MaxConsultation::prepare(config::RuntimeSettingsSnapshot snapshot)
{
    auto handle = runtime::current();
    if (!handle)
        co_return err("Vez consultation preparation worker stopped");
    // The first build loads the journal from disk.
    auto job = handle->spawn_blocking([self = shared_from_this()] { return self->runtime(); });
    if (!job)
        co_return err("Vez consultation preparation worker stopped");
    auto joined = co_await job->join();
    // Two results are nested: the outer one fails when the job itself did not finish, the inner
    // one carries the error of runtime().
    if (!joined)
        co_return err("Vez consultation preparation worker stopped");
    if (!*joined)
        co_return std::unexpected(std::move(joined->error()));
    auto consultation = std::move(**joined);
    auto admitted = admitted_provider(snapshot);
    if (!admitted)
        co_return std::unexpected(std::move(admitted.error()));
    co_return co_await consultation.prepare_provider(std::move(*admitted));
}

boost::asio::awaitable<Result<std::string>> MaxConsultation::execute(std::string const& turn_id, std::string const& text,
    config::RuntimeSettingsSnapshot const& snapshot)
{
    auto receiver = enqueue(turn_id, text, {}, snapshot);
    if (!receiver)
        co_return std::unexpected(std::move(receiver.error()));
    auto reply = co_await receiver->receive();
    // Failures come in three layers: enqueue refused the turn, the reply never arrived, or the
    // reply holds the turn's own error.
    if (!reply)
        co_return err("Vez consultation owner stopped before replying");
    if (!*reply)
        co_return std::unexpected(std::move(reply->error()));
    co_return std::move((*reply)->text);
}

boost::asio::awaitable<Result<bool>> MaxConsultation::assess_group(std::shared_ptr<SealedConsultationInput const> input,
    config::RuntimeSettingsSnapshot const& snapshot)
{
    auto options = stream_options(snapshot);
    if (!options)
        co_return std::unexpected(std::move(options.error()));
    auto provider = make_provider(snapshot);
    if (!provider)
        co_return std::unexpected(std::move(provider.error()));
    // The provider and options are locals of this coroutine, and `input` is held by value, so what
    // the assessment refers to lives until it ends. Returning the inner awaitable without awaiting
    // it here would destroy them too early.
    co_return co_await assess_readiness(**provider, input->text, *options, m_services.readiness_limit);
}

Result<std::shared_ptr<PreparedConsultationGroup>> MaxConsultation::prepare_group(
    std::shared_ptr<SealedConsultationInput const> input, config::RuntimeSettingsSnapshot const& snapshot)
{
    // The turn is prepared before the runtime is asked for, the reverse of enqueue: a snapshot
    // with another policy fails here without starting a build.
    auto turn = TRY(prepare_turn(input->turn_id_for_group(), input->text, {}, snapshot));
    auto consultation = TRY(runtime());
    auto group = TRY(consultation.prepare_group(*input, std::move(turn)));
    return std::make_shared<PreparedConsultationGroup>(std::move(group));
}

} // namespace palavo::agent::vez
