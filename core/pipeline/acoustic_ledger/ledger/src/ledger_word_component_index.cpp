/*
 * Keeps a lookup from slot targets and occurrences to positions in the component list, so that
 * code adjudicating many words need not scan the list each time. Moving a component to the end is
 * not done at once: the move is numbered and stored as pending, and the list is put in order only
 * when a reader needs the real order or the index is closed. Until then the lookups compare
 * components by rank, which gives the order the list would have after the moves. Positions are
 * valid only for one build of the index, so code that erases or reorders components must apply the
 * pending moves first.
 */
#include <palavo/acoustic_ledger/acoustic_ledger.h>

#include <algorithm>

namespace palavo::ledger {

namespace {

// A shared empty list, so that lookups that find nothing can still return a reference.
std::vector<std::size_t> const no_positions;

} // namespace

bool AcousticLedger::begin_word_component_index(bool index_components)
{
    // False means an outer scope is already running; the caller that gets false must not end it.
    // The reach memo marks the scope even when index_components is false and the component index
    // stays off.
    if (m_reach_memo.active)
        return false;
    m_component_index = {};
    m_component_index.active = index_components;
    m_reach_memo = {};
    m_reach_memo.active = true;
    return true;
}

void AcousticLedger::end_word_component_index()
{
    // Pending moves live in the index, so they must be applied before it is cleared or the order
    // would be lost.
    order_word_components();
    m_component_index = {};
    m_reach_memo = {};
}

std::vector<WordAdjudication> const& AcousticLedger::word_components() const
{
    order_word_components();
    return m_state.word_adjudication.components;
}

void AcousticLedger::order_word_components() const
{
    auto& index = m_component_index;
    if (!index.active || index.pending.empty())
        return;
    // Only the order changes, never a component: the list is as a const reader expects it afterwards.
    auto& components = const_cast<std::vector<WordAdjudication>&>(m_state.word_adjudication.components);
    // Places before the smallest pending position keep their component, so the work starts there.
    std::size_t first = components.size();
    for (auto const& [move, position] : index.pending)
        first = std::min(first, position);
    // Where each place from `first` on takes its component from; often nothing moves at all (words
    // adjudicated in the order they were added).
    std::vector<std::size_t> source;
    source.reserve(components.size() - first);
    for (auto k = first; k < components.size(); ++k) {
        if (index.moved[k] == 0)
            source.push_back(k);
    }
    // Moved components follow the unmoved ones in order of move number. With A B C D, where C was
    // moved first and A second, the sources are 1, 3, 2, 0 and the result is B D C A.
    for (auto const& [move, position] : index.pending)
        source.push_back(position);
    // Follow each cycle of the permutation with one component held aside.
    std::vector<bool> placed(source.size(), false);
    for (std::size_t d = 0; d < source.size(); ++d) {
        // A place that already holds its component needs no move, and one filled by an earlier
        // cycle must not be handled again.
        if (placed[d] || source[d] == first + d) {
            placed[d] = true;
            continue;
        }
        WordAdjudication held = std::move(components[first + d]);
        auto at = d;
        while (true) {
            placed[at] = true;
            auto const from = source[at] - first;
            // The cycle closes at the place whose component was set aside. In the example A is
            // held, B goes to place 0, D to place 1, and A then fills place 3.
            if (from == d) {
                components[first + at] = std::move(held);
                break;
            }
            components[first + at] = std::move(components[first + from]);
            at = from;
        }
    }
    index.pending.clear();
    // Positions have changed, so the lookup maps are stale and are built again on next use.
    index.built = false;
}

void AcousticLedger::build_word_component_index() const
{
    auto& index = m_component_index;
    if (index.built)
        return;
    // Must come before any position is recorded, since ordering the list shifts them.
    order_word_components();
    auto const& components = m_state.word_adjudication.components;
    index.by_target.clear();
    index.untargeted.clear();
    index.groups_by_occurrence.clear();
    index.moved.assign(components.size(), 0);
    for (std::size_t k = 0; k < components.size(); ++k) {
        if (components[k].targets.size() > 1)
            index.groups_by_occurrence[components[k].occurrence].push_back(k);
        if (components[k].targets.empty())
            index.untargeted.push_back(k);
        for (auto const& target : components[k].targets) {
            auto& positions = index.by_target[target];
            // A component that lists the same target twice is entered once; positions are added in
            // ascending order, so checking the last one is enough.
            if (positions.empty() || positions.back() != k)
                positions.push_back(k);
        }
    }
    index.built = true;
}

std::pair<bool, std::uint64_t> AcousticLedger::word_component_rank(std::size_t position) const
{
    auto const move = m_component_index.moved[position];
    // Unmoved components rank by position and before any moved one: an unmoved component at
    // position 7 comes before the component with move number 1.
    return move == 0 ? std::pair(false, std::uint64_t(position)) : std::pair(true, move);
}

// The returned list belongs to the index, so do not keep the reference across a rebuild or a call
// that adds components.
std::vector<std::size_t> const& AcousticLedger::word_components_with(SlotTarget const& target) const
{
    build_word_component_index();
    auto it = m_component_index.by_target.find(target);
    return it == m_component_index.by_target.end() ? no_positions : it->second;
}

std::vector<std::size_t> const& AcousticLedger::word_component_groups_of(OccurrenceIdentity const& occurrence) const
{
    build_word_component_index();
    auto it = m_component_index.groups_by_occurrence.find(occurrence);
    return it == m_component_index.groups_by_occurrence.end() ? no_positions : it->second;
}

std::optional<std::size_t> AcousticLedger::first_word_component(std::vector<SlotTarget> const& targets) const
{
    build_word_component_index();
    auto const& components = m_state.word_adjudication.components;
    // An equal target list must contain the first target, so that target's positions cover every
    // possible match.
    auto const& positions = targets.empty() ? m_component_index.untargeted : word_components_with(targets.front());
    std::optional<std::size_t> first;
    for (auto k : positions) {
        // The lowest rank wins among equal target lists, which is the component a scan of the
        // ordered list would meet first.
        if (components[k].targets == targets && (!first || word_component_rank(k) < word_component_rank(*first)))
            first = k;
    }
    return first;
}

std::vector<std::size_t> AcousticLedger::word_components_inside(OccurrenceIdentity const& occurrence,
    std::vector<SlotTarget> const& targets) const
{
    build_word_component_index();
    auto const& components = m_state.word_adjudication.components;
    auto const inside = [&](WordAdjudication const& c) {
        return c.occurrence == occurrence && std::all_of(c.targets.begin(), c.targets.end(), [&](SlotTarget const& t) {
            return std::find(targets.begin(), targets.end(), t) != targets.end();
        });
    };
    std::vector<std::size_t> found;
    // A component without targets passes the containment test trivially but appears under no
    // target, so these are looked up separately.
    for (auto k : m_component_index.untargeted) {
        if (inside(components[k]))
            found.push_back(k);
    }
    for (auto const& target : targets) {
        for (auto k : word_components_with(target)) {
            // A component with several targets is reached once through each of them, but must be
            // listed once.
            if (std::find(found.begin(), found.end(), k) == found.end() && inside(components[k]))
                found.push_back(k);
        }
    }
    std::sort(found.begin(), found.end(), [&](std::size_t a, std::size_t b) { return word_component_rank(a) < word_component_rank(b); });
    return found;
}

void AcousticLedger::place_word_component_last(std::size_t position, WordAdjudication component)
{
    // Built before the list grows; the new component is then entered by hand below. The position
    // must be an existing one or exactly the size of the list.
    build_word_component_index();
    auto& index = m_component_index;
    auto& components = m_state.word_adjudication.components;
    if (position == components.size()) {
        if (component.targets.size() > 1)
            index.groups_by_occurrence[component.occurrence].push_back(position);
        if (component.targets.empty())
            index.untargeted.push_back(position);
        for (auto const& target : component.targets) {
            auto& positions = index.by_target[target];
            if (positions.empty() || positions.back() != position)
                positions.push_back(position);
        }
        components.push_back(std::move(component));
        index.moved.push_back(0);
    } else {
        // Put back where it was taken from: its targets are the ones indexed there.
        components[position] = std::move(component);
    }
    // A component moved again keeps only its newest move; a leftover entry would place it twice
    // when the list is ordered.
    if (auto const move = index.moved[position]; move != 0)
        index.pending.erase(move);
    index.moved[position] = ++index.moves;
    index.pending.emplace(index.moves, position);
}

} // namespace palavo::ledger
