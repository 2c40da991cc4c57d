// Ledger scenarios: each JSON file in tests/scenarios/ sets up a ledger, makes
// one admission call and states what it must leave behind. A file may hold
// variants in a "cases" array; each case is merged over the file section by
// section (a key of the case replaces the file's, a null removes it) and runs
// as its own test.
//
// Any string "$name" is replaced by the file's "defs" entry of that name before
// the records are read, so observations and slots can be written once. Records
// are read with the ledger's own strict JSON readers (array or object form).
//
//   "state":  sample_rate, committed [{occurrence, producer, generation, slots, word_level}],
//             answered [observation], seals [occurrence], speech {through, ranges, availability,
//             epoch}, deletions [{observation, slots}], components [{occurrence, targets,
//             unresolved}], clock_lie [occurrence], assigned_pins {observation, pins [[owner, pin]]},
//             pending_recoveries [occurrence],
//             returned_word_debt [[occurrence, [slot]]], decode_windows [[observation, [start, end]]],
//             word_decode_ranges [[observation, [[start, end]]]], complete_decode_spans [occurrence],
//             trail_enabled, setup [call] (made in order, unchecked)
//   "call":   {op: admit | admit_with_slots | admit_slot_batch | admit_pinned_label,
//             observation, label, offered, slot_revision, operations, pins}
//   "expect": receipt, decisions [{observation, label, verdict}], slot_operations
//             [{observation, sources, outputs, source_ranges, rule, kind}], alternatives
//             [{observation, candidate, sources, reason}], manual_edits [{receipt_id, label_before,
//             label_after, supersedes_seal}], choice_receipts [WordChoiceReceipt], labels
//             [[occurrence, label or null]], slots [[occurrence, [slot]]], pipeline_calls,
//             counters {observations_admitted, kept_visible_unanchored, answered}, pending_recoveries
//             [occurrence], returned_word_debt (occurrences owing), trail {source_slots, offered_slots,
//             slot_revision, capture_rate_hz} or null
// Listed records are what the call added, in order; their fields are compared when given.
#include "ledger_fixtures.h"

#include <palavo/acoustic_ledger/json_value.h>
#include <palavo/energy/capture_energy.h>
#include <palavo/testing/testing.h>

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <vector>

namespace palavo::ledger {
namespace {

using json::Json;
namespace fs = std::filesystem;

// A file that cannot be read as a scenario still becomes an entry, with load_error set and no
// usable doc, so that it shows up as a failing test instead of vanishing from the run.
struct Scenario {
    std::string name; // a test name: letters, digits and underscores
    fs::path file;
    Json doc;         // the merged case, "$name" references resolved
    std::string load_error;
};

// The root comes from a compile-time definition, so the files are found whatever directory the
// tests run in.
fs::path scenario_dir() { return fs::path(PALAVO_TEST_SOURCE_DIR) / "tests" / "scenarios"; }

// GoogleTest accepts just letters, digits and underscores here and wants the names in a suite to
// be unique. A space or hyphen becomes an underscore, so "late label" and "late-label" would
// clash.
std::string test_name(std::string_view text)
{
    std::string name;
    for (char c : text)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    // The cast is needed because isalnum has undefined behaviour for negative values, which a
    // plain char can hold for bytes outside ASCII.
    return name;
}

// Returns a copy of the value with the references replaced. The depth counts references followed,
// not levels of JSON nesting, so a deeply nested record is fine while a long chain of definitions
// is not.
Result<Json> resolve(Json const& value, Json const& defs, int depth = 0)
{
    // This also stops definitions that refer to themselves: with "a" defined as "$a", each step
    // goes one deeper, and the chain ends in an error at depth 17 instead of recursing without
    // end.
    if (depth > 16)
        return err("definitions nest deeper than 16 levels");
    if (value.is_string()) {
        auto const& text = value.get_ref<std::string const&>();
        // A reference has to be the whole string. Text with a dollar sign further in is left
        // alone.
        if (!text.starts_with("$"))
            return value;
        auto it = defs.find(text.substr(1));
        if (it == defs.end())
            return err("unknown definition `{}`", text);
        // The definition is resolved in turn, so it may be a whole record that contains further
        // references.
        return resolve(*it, defs, depth + 1);
    }
    // Starting from a copy gives both containers the same shape, so the two iterators stay in step
    // and each result lands at the place of its source. Object keys are not looked up, just their
    // values.
    Json out = value;
    if (value.is_object() || value.is_array()) {
        auto it = out.begin();
        for (auto const& item : value) {
            *it = TRY(resolve(item, defs, depth));
            ++it;
        }
    }
    return out;
}

// Runs while GoogleTest registers the tests, before any of them starts. Problems can therefore not
// be reported as failures here and are carried along in load_error.
std::vector<Scenario> load_scenarios()
{
    std::vector<Scenario> scenarios;
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator(scenario_dir(), ec)) {
        if (entry.path().extension() == ".json")
            files.push_back(entry.path());
    }
    // Directory iteration has no fixed order. Sorting keeps the order of the tests the same from
    // run to run.
    std::sort(files.begin(), files.end());
    for (auto const& file : files) {
        auto const stem = file.stem().string();
        auto parsed = json::parse_strict(palavo::testing::read_file(file));
        if (!parsed || !parsed->is_object()) {
            // Named after the file alone, since its cases cannot be known.
            scenarios.push_back({ test_name(stem), file, {}, parsed ? "not an object" : parsed.error().to_string() });
            continue;
        }
        Json base = *parsed;
        // Without a "cases" array, a single empty patch makes the file run once, unchanged.
        Json cases = base.contains("cases") ? base["cases"] : Json::array({ Json::object() });
        // Removed so that the merged documents do not each carry the full list of cases.
        base.erase("cases");
        // Names are looked up in the file's own definitions, taken before any case is merged, so a
        // case cannot redefine one for itself.
        Json const defs = base.value("defs", Json::object());
        for (auto const& patch : cases) {
            // Sections merge key by key; a key of a case replaces the file's, a null removes it.
            Json merged = base;
            for (auto const& [section, keys] : patch.items()) {
                // Sections that the file lacks, and values that are no objects, such as the name
                // of the case, are taken over whole.
                if (!keys.is_object() || !merged.contains(section) || !merged[section].is_object()) {
                    merged[section] = keys;
                    continue;
                }
                // The merge goes one level deep. A list under a key is replaced as a whole and not
                // joined: if the file's "state" has two seals and the case gives one, the scenario
                // runs with one.
                for (auto const& [key, value] : keys.items()) {
                    if (value.is_null())
                        merged[section].erase(key);
                    else
                        merged[section][key] = value;
                }
            }
            // A file admit.json with a case named "late word" gives the test admit_late_word.
            // Cases of one file need different names, or their tests would share one.
            auto const label = patch.contains("name") ? stem + "_" + patch["name"].get<std::string>() : stem;
            // The merged document still contains the "defs" section, so a broken reference inside
            // a definition that no record uses also fails the scenario.
            auto resolved = resolve(merged, defs);
            scenarios.push_back({ test_name(label), file, resolved ? *resolved : Json(), resolved ? "" : resolved.error().to_string() });
        }
    }
    return scenarios;
}

// GoogleTest finds this by argument-dependent lookup and prints the name in its messages, where it
// would otherwise dump the bytes of the struct.
void PrintTo(Scenario const& scenario, std::ostream* os) { *os << scenario.name; }

template<typename T>
T read(Json const& value, std::string_view what)
{
    // A malformed record fails the test without stopping it. The caller goes on with a default
    // value, so later mismatches in the same test may just follow from this first message.
    auto result = json::from_value<T>(value);
    if (!result)
        ADD_FAILURE() << what << ": " << result.error().to_string() << " in " << value.dump();
    return result ? *result : T {};
}

template<typename T>
std::vector<T> read_list(Json const& value, std::string_view what)
{
    std::vector<T> out;
    // Gives an empty list after the failure. A bad item inside a proper list is kept as a default
    // value instead, so the positions of the others do not shift.
    if (!value.is_array()) {
        ADD_FAILURE() << what << ": expected a list, got " << value.dump();
        return out;
    }
    for (auto const& item : value)
        out.push_back(read<T>(item, what));
    return out;
}

SlotOperationKind read_kind(Json const& value)
{
    // Compares with the ledger's own names for the kinds, so the scenario files need no second
    // spelling. An unknown name fails the test and falls back to Correct.
    for (auto kind : { SlotOperationKind::Correct, SlotOperationKind::Insert, SlotOperationKind::Merge, SlotOperationKind::Split,
             SlotOperationKind::Delete }) {
        if (value.is_string() && value.get<std::string>() == as_str(kind))
            return kind;
    }
    ADD_FAILURE() << "unknown slot operation kind " << value.dump();
    return SlotOperationKind::Correct;
}

std::string show(WordSlot const& slot) { return json::to_value(slot).dump(); }

std::string show(std::vector<WordSlot> const& slots)
{
    // Meant for failure messages: the comma after the last slot means that the result is not valid
    // JSON.
    std::string out = "[";
    for (auto const& slot : slots)
        out += show(slot) + ",";
    return out + "]";
}

// Builds the starting state and makes the calls for one scenario. The two references point into
// plain, which must stay declared first because members are initialised in order of declaration.
// Writes through state are seen by the ledger at once.
struct Driver {
    PlainLedger plain;
    AcousticLedger& ledger = plain.ledger;
    LedgerState& state = ScriptedWordAdmission::mutable_state(ledger);

    // Facts that have a ledger method go through it, and the others are written into the state
    // directly, so a scenario can start from a situation that admission itself might not produce.
    // Each key is optional. The calls under "setup" come last because they have to meet the
    // finished state.
    void set_up(Json const& setup)
    {
        if (setup.contains("sample_rate"))
            ledger.set_sample_rate(setup["sample_rate"].get<std::uint32_t>());
        // Written past the admission, so no decision or trail entry arises from these words.
        for (auto const& entry : setup.value("committed", Json::array())) {
            auto const occurrence = read<OccurrenceIdentity>(entry.at("occurrence"), "committed occurrence");
            CommittedObservation committed;
            committed.slots = read_list<WordSlot>(entry.value("slots", Json::array()), "committed slot");
            committed.producer = read<ObservationProducer>(entry.value("producer", Json("Apple")), "committed producer");
            committed.generation = entry.value("generation", std::uint64_t(0));
            // Has to follow the slots: the scenario gives no separate text for the occurrence, so
            // it can come from them alone.
            committed.recompose();
            // The mark belongs to observations and not to the occurrence. If the slots come from
            // different producers, each of their observations is marked.
            if (entry.value("word_level", false)) {
                for (auto const& slot : committed.slots)
                    state.slotted_observations.insert(slot.observation);
            }
            state.committed.insert_or_assign(occurrence, std::move(committed));
        }
        for (auto const& observation : read_list<ObservationIdentity>(setup.value("answered", Json::array()), "answered"))
            ledger.note_answered(observation);
        // The seal covers just its own occurrence and is placed without asking whether the ledger
        // would have granted it.
        for (auto const& occurrence : read_list<OccurrenceIdentity>(setup.value("seals", Json::array()), "seal")) {
            LedgerSealReceipt seal;
            seal.seal_id = ledger::seal_id(false, occurrence);
            seal.occurrence = occurrence;
            seal.occurrences = { occurrence };
            state.seals.insert_or_assign(occurrence, std::move(seal));
        }
        // Leaving the section out means that no evidence is recorded at all. That differs from a
        // section with empty ranges, which states that the capture was observed and no speech was
        // found.
        if (setup.contains("speech")) {
            auto const& speech = setup["speech"];
            energy::AcousticSpeechEvidence evidence;
            auto const through = speech.value("through", std::uint64_t(0));
            auto const availability = speech.value("availability", std::string("observed"));
            // Any word other than "observed" stands for not observed, and the "through" value is
            // then ignored.
            evidence.availability = availability == "observed" ? energy::AcousticAvailability::observed(through)
                                                                 : energy::AcousticAvailability::not_observed();
            // The same epoch goes into the identity and into each range, so one key moves all the
            // evidence to another epoch.
            auto const epoch = speech.value("epoch", std::uint64_t(1));
            evidence.identity = { take, epoch };
            for (auto const& range : speech.value("ranges", Json::array()))
                evidence.ranges.push_back({ take, epoch, range.at(0).get<std::uint64_t>(), range.at(1).get<std::uint64_t>() });
            ledger.record_speech_evidence(std::move(evidence));
        }
        for (auto const& entry : setup.value("deletions", Json::array())) {
            WordDeletionReceipt deletion;
            deletion.operation.observation = read<ObservationIdentity>(entry.at("observation"), "deletion observation");
            deletion.operation.sources = read_list<WordSlot>(entry.at("slots"), "deleted slot");
            deletion.operation.kind = SlotOperationKind::Delete;
            // The verdict takes its occurrence from the first deleted slot. With no slots it keeps
            // its default, as front on an empty vector is undefined.
            if (!deletion.operation.sources.empty())
                deletion.verdict.occurrence = AcousticLedger::slot_own_range(deletion.operation.sources.front());
            state.word_adjudication.word_deletions.push_back(std::move(deletion));
        }
        for (auto const& entry : setup.value("components", Json::array())) {
            WordAdjudication component;
            component.occurrence = read<OccurrenceIdentity>(entry.at("occurrence"), "component occurrence");
            component.targets = read_list<SlotTarget>(entry.at("targets"), "component target");
            component.unresolved = entry.value("unresolved", false);
            state.word_adjudication.components.push_back(std::move(component));
        }
        for (auto const& occurrence : read_list<OccurrenceIdentity>(setup.value("clock_lie", Json::array()), "clock-lie occurrence"))
            state.clock_lie_occurrences.insert(occurrence);
        // Each pair holds the owner first and the pin range second.
        if (setup.contains("assigned_pins")) {
            auto const& assigned = setup["assigned_pins"];
            std::vector<std::pair<OccurrenceIdentity, OccurrenceIdentity>> pins;
            for (auto const& pair : assigned.at("pins"))
                pins.emplace_back(read<OccurrenceIdentity>(pair.at(0), "pin owner"), read<OccurrenceIdentity>(pair.at(1), "pin range"));
            ledger.record_assigned_word_pins(read<ObservationIdentity>(assigned.at("observation"), "pin observation"), std::move(pins));
        }
        for (auto const& occurrence : read_list<OccurrenceIdentity>(setup.value("pending_recoveries", Json::array()), "pending recovery"))
            state.pending_text_recoveries.insert(occurrence);
        // A second entry for the same occurrence replaces the first.
        for (auto const& entry : setup.value("returned_word_debt", Json::array()))
            state.returned_word_debt[read<OccurrenceIdentity>(entry.at(0), "debt occurrence")] = read_list<WordSlot>(entry.at(1), "debt slot");
        for (auto const& entry : setup.value("decode_windows", Json::array()))
            state.decode_windows[read<ObservationIdentity>(entry.at(0), "decode")] = { entry.at(1).at(0).get<std::uint64_t>(),
                entry.at(1).at(1).get<std::uint64_t>() };
        for (auto const& entry : setup.value("word_decode_ranges", Json::array())) {
            // Here entries for the same observation add up, while for the decode windows above the
            // last one wins.
            auto& ranges = state.word_decode_ranges[read<ObservationIdentity>(entry.at(0), "decode")];
            for (auto const& range : entry.at(1))
                ranges.emplace_back(range.at(0).get<std::uint64_t>(), range.at(1).get<std::uint64_t>());
        }
        for (auto const& span : read_list<OccurrenceIdentity>(setup.value("complete_decode_spans", Json::array()), "complete decode span"))
            ledger.record_complete_decode_span(span.session, span.capture_epoch, span.sample_start, span.sample_end);
        // Set before the setup calls, so that they already run with the trail switched on or off.
        if (setup.contains("trail_enabled"))
            plain.trail->enabled = setup["trail_enabled"].get<bool>();
        for (auto const& call : setup.value("setup", Json::array()))
            make(call);
    }

    // Used for the setup calls as well as for the call under test, so both accept the same JSON.
    // The observation is required, and a missing one throws, which GoogleTest reports as a
    // failure. The other keys have defaults.
    MutationReceipt make(Json const& call)
    {
        auto const op = call.value("op", std::string("admit"));
        auto const observation = read<ObservationIdentity>(call.at("observation"), "call observation");
        auto const label = call.value("label", std::string());
        // No offer and an empty offer are different inputs: a missing or null key leaves this
        // unset, while an empty list offers zero words.
        std::optional<std::vector<WordSlot>> offered;
        if (call.contains("offered") && !call["offered"].is_null())
            offered = read_list<WordSlot>(call["offered"], "offered slot");
        bool const revision = call.value("slot_revision", false);
        if (op == "admit")
            return ledger.admit(observation, label);
        if (op == "admit_with_slots")
            return ledger.admit_with_slots(observation, label, std::move(offered), revision);
        if (op == "admit_pinned_label") {
            std::vector<WordPin> pins;
            // A pin is written as an array of start, end and text.
            for (auto const& pin : call.value("pins", Json::array()))
                pins.emplace_back(pin.at(0).get<std::uint64_t>(), pin.at(1).get<std::uint64_t>(), pin.at(2).get<std::string>());
            return ledger.admit_pinned_label(observation, label, pins);
        }
        if (op == "admit_slot_batch") {
            std::vector<SlotOperationReceipt> operations;
            for (auto const& entry : call.value("operations", Json::array())) {
                SlotOperationReceipt operation;
                // An operation belongs to the observation of the call unless it names its own,
                // which lets a scenario submit one that does not match.
                operation.observation = entry.contains("observation") ? read<ObservationIdentity>(entry["observation"], "operation") : observation;
                operation.sources = read_list<WordSlot>(entry.value("sources", Json::array()), "operation source");
                operation.outputs = read_list<WordSlot>(entry.value("outputs", Json::array()), "operation output");
                operation.source_ranges = read_list<OccurrenceIdentity>(entry.value("source_ranges", Json::array()), "source range");
                operation.rule_id = entry.value("rule", std::string());
                operation.kind = read_kind(entry.value("kind", Json("correct")));
                operations.push_back(std::move(operation));
            }
            return ledger.admit_slot_batch(observation, label, std::move(offered), revision, std::move(operations));
        }
        // Fails the test and returns an empty receipt, so a mistyped op cannot pass as a call that
        // did nothing.
        ADD_FAILURE() << "unknown call `" << op << "`";
        return {};
    }
};

void expect_operation(Json const& want, SlotOperationReceipt const& got)
{
    if (want.contains("observation")) {
        EXPECT_EQ(got.observation, read<ObservationIdentity>(want["observation"], "operation observation"));
    }
    if (want.contains("sources")) {
        // The actual slots are printed as JSON on a mismatch, in the form that a scenario file
        // uses.
        EXPECT_EQ(got.sources, read_list<WordSlot>(want["sources"], "operation source")) << show(got.sources);
    }
    if (want.contains("outputs")) {
        EXPECT_EQ(got.outputs, read_list<WordSlot>(want["outputs"], "operation output")) << show(got.outputs);
    }
    if (want.contains("source_ranges")) {
        EXPECT_EQ(got.source_ranges, read_list<OccurrenceIdentity>(want["source_ranges"], "source range"));
    }
    if (want.contains("rule")) {
        EXPECT_EQ(got.rule_id, want["rule"].get<std::string>());
    }
    if (want.contains("kind")) {
        EXPECT_EQ(got.kind, read_kind(want["kind"])) << as_str(got.kind);
    }
}

void expect_alternative(Json const& want, SlotAlternative const& got)
{
    if (want.contains("observation")) {
        EXPECT_EQ(got.observation, read<ObservationIdentity>(want["observation"], "alternative observation"));
    }
    if (want.contains("candidate")) {
        EXPECT_EQ(got.candidate, want["candidate"].get<std::string>());
    }
    if (want.contains("sources")) {
        EXPECT_EQ(got.sources, read_list<WordSlot>(want["sources"], "alternative source")) << show(got.sources);
    }
    if (want.contains("reason")) {
        EXPECT_EQ(got.reason, want["reason"].get<std::string>());
    }
}

// Each listed record against what the call added, in order.
template<typename T, typename Check>
void expect_added(Json const& expect, char const* key, std::vector<T> const& all, std::size_t from, Check check)
{
    // A missing key leaves the list unchecked. An empty list is a real expectation: it states that
    // the call added nothing.
    if (!expect.contains(key))
        return;
    auto const& want = expect[key];
    ASSERT_TRUE(want.is_array()) << key;
    // With three records before the call and five after, from is 3 and the file must list two,
    // which are matched with the records at 3 and 4. This counts on the list only growing. A wrong
    // number ends this helper, but the rest of the test still runs.
    ASSERT_EQ(all.size() - from, want.size()) << key;
    for (std::size_t i = 0; i < want.size(); ++i) {
        // Adds the key and position to each failure, as in "decisions[1]", as the checks
        // themselves do not know which record they were given.
        SCOPED_TRACE(fmt::format("{}[{}]", key, i));
        check(want[i], all[from + i]);
    }
}

class LedgerScenario : public ::testing::TestWithParam<Scenario> { };

// Builds the state, notes how long the record lists are, makes the one call and compares what came
// out. A part of "expect" that is left out is not checked.
TEST_P(LedgerScenario, LeavesWhatItStates)
{
    auto const& scenario = GetParam();
    SCOPED_TRACE(scenario.file.string());
    // Turns a problem kept from loading into the failure of this one scenario.
    ASSERT_TRUE(scenario.load_error.empty()) << scenario.load_error;
    auto const& doc = scenario.doc;
    ASSERT_TRUE(doc.contains("call")) << "a scenario makes one call";

    Driver driver;
    driver.set_up(doc.value("state", Json::object()));
    // A live reference and not a copy, so after the call it shows the new state.
    auto& state = driver.state;
    // These sizes are read after set_up, so records left by the setup calls do not count as added
    // by the call under test.
    auto const decisions_before = state.layer_decisions.size();
    auto const operations_before = state.slot_operations.size();
    auto const alternatives_before = state.slot_alternatives.size();
    auto const edits_before = state.manual_edits.size();
    auto const choices_before = state.word_adjudication.word_choices.size();
    // Each run of the word-slot pipeline opens one "words" slot trace.
    auto const pipeline_runs = [&] { return std::ranges::count(driver.plain.trail->slot_trace_inputs, std::string("words")); };
    // The setup calls may have run the pipeline too, so the check below uses the difference.
    auto const calls_before = pipeline_runs();

    auto const receipt = driver.make(doc["call"]);
    auto const expect = doc.value("expect", Json::object());

    if (expect.contains("receipt")) {
        EXPECT_EQ(receipt, read<MutationReceipt>(expect["receipt"], "receipt")) << json::to_value(receipt).dump();
    }
    expect_added(expect, "decisions", state.layer_decisions, decisions_before, [](Json const& want, LayerDecisionReceipt const& got) {
        if (want.contains("observation")) {
            EXPECT_EQ(got.observation, read<ObservationIdentity>(want["observation"], "decision observation"));
        }
        if (want.contains("label")) {
            EXPECT_EQ(got.candidate_label, want["label"].get<std::string>());
        }
        if (want.contains("verdict")) {
            EXPECT_EQ(got.verdict, read<MutationReceipt>(want["verdict"], "decision verdict")) << json::to_value(got.verdict).dump();
        }
        if (want.contains("clock_lie")) {
            EXPECT_EQ(got.clock_lie, want["clock_lie"].get<bool>());
        }
    });
    expect_added(expect, "slot_operations", state.slot_operations, operations_before, expect_operation);
    expect_added(expect, "alternatives", state.slot_alternatives, alternatives_before, expect_alternative);
    expect_added(expect, "manual_edits", state.manual_edits, edits_before, [](Json const& want, ManualEditReceipt const& got) {
        // Pairs each JSON key with a pointer to the field it names, so the four text fields share
        // one comparison.
        for (auto [key, field] : { std::pair { "receipt_id", &got.receipt_id }, std::pair { "label_before", &got.label_before },
                 std::pair { "label_after", &got.label_after }, std::pair { "supersedes_seal", &got.supersedes_seal } }) {
            if (want.contains(key)) {
                EXPECT_EQ(*field, want[key].get<std::string>()) << key;
            }
        }
    });
    expect_added(expect, "choice_receipts", state.word_adjudication.word_choices, choices_before,
        [](Json const& want, WordChoiceReceipt const& got) { EXPECT_EQ(got, read<WordChoiceReceipt>(want, "choice receipt")); });
    for (auto const& entry : expect.value("labels", Json::array())) {
        auto const occurrence = read<OccurrenceIdentity>(entry.at(0), "label occurrence");
        // A null in the file means that the occurrence must have no text, which is not the same as
        // an empty text.
        auto const want = entry.at(1).is_null() ? std::nullopt : std::optional<std::string>(entry.at(1).get<std::string>());
        EXPECT_EQ(driver.ledger.text_of(occurrence), want) << entry.dump();
    }
    for (auto const& entry : expect.value("slots", Json::array())) {
        auto const occurrence = read<OccurrenceIdentity>(entry.at(0), "slots occurrence");
        auto const got = driver.ledger.slots_of(occurrence);
        EXPECT_EQ(got, read_list<WordSlot>(entry.at(1), "committed slot")) << show(got);
    }
    if (expect.contains("pending_recoveries")) {
        auto const want = read_list<OccurrenceIdentity>(expect["pending_recoveries"], "pending recovery");
        // Checks the complete set in the order the state iterates it, so the file has to list the
        // occurrences in that order.
        EXPECT_EQ(std::vector<OccurrenceIdentity>(state.pending_text_recoveries.begin(), state.pending_text_recoveries.end()), want);
    }
    if (expect.contains("returned_word_debt")) {
        // The file gives a number here: how many occurrences have an entry, not which ones.
        EXPECT_EQ(state.returned_word_debt.size(), expect["returned_word_debt"].get<std::size_t>());
    }
    if (expect.contains("trail")) {
        // What the call staged for the decision trail (the last decision's input).
        auto const& want = expect["trail"];
        auto const& inputs = driver.plain.trail->decision_inputs;
        // The call must have led to at least one decision entry, since back on an empty vector is
        // undefined.
        ASSERT_FALSE(inputs.empty());
        // A null states that the last decision reached the trail without any staged input.
        if (want.is_null()) {
            EXPECT_FALSE(inputs.back().has_value());
        } else {
            ASSERT_TRUE(inputs.back().has_value());
            auto const& got = *inputs.back();
            EXPECT_EQ(got.source_slots, read_list<WordSlot>(want.at("source_slots"), "trail source slot"));
            // Tells apart that no slots were offered from an offer with an empty list.
            if (want.at("offered_slots").is_null()) {
                EXPECT_FALSE(got.offered_slots.has_value());
            } else {
                EXPECT_EQ(got.offered_slots, read_list<WordSlot>(want.at("offered_slots"), "trail offered slot"));
            }
            EXPECT_EQ(got.slot_revision, want.at("slot_revision").get<bool>());
            EXPECT_EQ(got.capture_rate_hz, want.at("capture_rate_hz").is_null() ? std::nullopt
                                                                                   : std::optional(want.at("capture_rate_hz").get<std::uint32_t>()));
            // Required of each trail expectation, without a key in the file.
            EXPECT_FALSE(got.non_mutating.has_value());
        }
    }
    if (expect.contains("pipeline_calls")) {
        // The count is a signed difference and is converted to match the unsigned number from the
        // file.
        EXPECT_EQ(std::size_t(pipeline_runs() - calls_before), expect["pipeline_calls"].get<std::size_t>());
    }
    if (expect.contains("counters")) {
        // The first two are totals of the ledger and not differences, so a scenario with setup
        // calls has to include what those added.
        auto const& counters = expect["counters"];
        if (counters.contains("observations_admitted")) {
            EXPECT_EQ(state.word_adjudication.observations_admitted, counters["observations_admitted"].get<std::uint64_t>());
        }
        if (counters.contains("kept_visible_unanchored")) {
            EXPECT_EQ(state.kept_visible_unanchored, counters["kept_visible_unanchored"].get<std::uint64_t>());
        }
        if (counters.contains("answered")) {
            // Looked up by the occurrence in the returned receipt, which need not be spelled out
            // in the file.
            EXPECT_EQ(state.owner_histories[receipt.occurrence()].answers, counters["answered"].get<std::uint64_t>());
        }
    }
}

// Makes one test per loaded scenario and uses its name as the suffix, so a single case can be
// picked with a GoogleTest filter.
INSTANTIATE_TEST_SUITE_P(Scenarios, LedgerScenario, ::testing::ValuesIn(load_scenarios()),
    [](::testing::TestParamInfo<Scenario> const& info) { return info.param.name; });

} // namespace
} // namespace palavo::ledger
