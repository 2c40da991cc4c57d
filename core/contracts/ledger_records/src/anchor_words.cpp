/*
 * Splits pins into single words and decides whether two anchored words are the same one.
 * lexical_anchor_pins makes one entry per word, declared gives each an equal share of its pin's
 * range, and shares_word compares identities by both anchor and declared range. The entries point
 * into the given pins, which must outlive them.
 */
#include <palavo/acoustic_ledger/anchor_words.h>
#include <palavo/acoustic_ledger/label_text.h>
#include <palavo/acoustic_ledger/word_comparison.h>

#include <algorithm>

namespace palavo::ledger {

std::pair<std::uint64_t, std::uint64_t> LexicalAnchorPin::declared() const
{
    auto const a = pin->sample_start;
    auto const b = pin->sample_end;
    if (b <= a || count < 2)
        return { a, b };
    using wide = unsigned __int128;
    // The product needs 128 bits because a word index times a 64-bit length can overflow. A
    // three-word pin on [100, 200) yields [100, 133), [133, 166) and [166, 200): neighbours meet
    // and the last share ends at the pin's end.
    wide const length = b - a;
    auto const at = [&](std::size_t k) { return a + std::uint64_t(wide(k) * length / count); };
    return { at(index), at(index + 1) };
}

std::vector<LexicalAnchorPin> lexical_anchor_pins(std::vector<WordPin> const& pins)
{
    std::vector<LexicalAnchorPin> out;
    for (auto const& pin : pins) {
        auto const words = label_words(pin.text);
        for (std::size_t k = 0; k < words.size(); ++k)
            out.push_back({ &pin, std::string(words[k]), k, words.size() });
    }
    return out;
}

WordAnchorIdentity WordAnchorIdentity::from_anchors(std::vector<OccurrenceIdentity> anchors, std::uint64_t declared_start,
    std::uint64_t declared_end)
{
    WordAnchorIdentity identity;
    identity.declared.reserve(anchors.size());
    for (auto const& anchor : anchors)
        identity.declared.emplace_back(anchor.session, anchor.capture_epoch, declared_start, declared_end);
    // Moved last because the loop above still reads them.
    identity.anchors = std::move(anchors);
    return identity;
}

bool WordAnchorIdentity::shares_word(WordAnchorIdentity const& other) const
{
    auto const mine = std::min(anchors.size(), declared.size());
    auto const theirs = std::min(other.anchors.size(), other.declared.size());
    for (std::size_t i = 0; i < mine; ++i) {
        for (std::size_t j = 0; j < theirs; ++j) {
            auto const& a = anchors[i];
            auto const& b = other.anchors[j];
            // Both ranges are half open, so anchors that only touch do not overlap.
            if (!a.same_capture(b) || !(a.sample_start < b.sample_end && b.sample_start < a.sample_end))
                continue;
            auto const& x = declared[i];
            auto const& y = other.declared[j];
            if (declared_ranges_share_word(x.sample_start, x.sample_end, y.sample_start, y.sample_end))
                return true;
        }
    }
    return false;
}

} // namespace palavo::ledger
