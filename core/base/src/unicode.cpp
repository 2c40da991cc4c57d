#include <palavo/base/unicode.h>
#include <palavo/base/utf8.h>

#include <climits>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

namespace palavo {

namespace {

// ICU strings hold at most INT32_MAX code units. Longer texts are worked in
// pieces cut after a line feed (a grapheme, case-context and composition
// boundary alike) or, in a text with no line feed, before a lead byte.
constexpr std::size_t piece_bytes = std::size_t { 1 } << 30;

std::string_view next_piece(std::string_view& rest)
{
    if (rest.size() <= piece_bytes) {
        auto piece = rest;
        rest = {};
        return piece;
    }
    auto cut = rest.substr(0, piece_bytes).rfind('\n');
    std::size_t length;
    if (cut != std::string_view::npos) {
        length = cut + 1;
    } else {
        length = piece_bytes;
        while (length > 1 && (static_cast<unsigned char>(rest[length]) & 0xc0) == 0x80)
            --length;
    }
    auto piece = rest.substr(0, length);
    rest.remove_prefix(length);
    return piece;
}

// Ill-formed sequences become U+FFFD here (ICU's documented conversion).
icu::UnicodeString from_utf8(std::string_view piece)
{
    return icu::UnicodeString::fromUTF8(icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size())));
}

template<typename Transform>
std::string transform_pieces(std::string_view text, Transform transform)
{
    std::string out;
    out.reserve(text.size());
    std::string_view rest = text;
    while (!rest.empty()) {
        auto piece = from_utf8(next_piece(rest));
        transform(piece);
        piece.toUTF8String(out);
    }
    return out;
}

icu::BreakIterator* character_breaks()
{
    // Building the iterator loads rule data; one per thread, reused.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status))
            made.reset();
        return made;
    }();
    return iterator.get();
}

} // namespace

std::size_t grapheme_count(std::string_view text)
{
    std::size_t count = 0;
    std::string_view rest = text;
    while (!rest.empty()) {
        auto piece = from_utf8(next_piece(rest));
        auto* breaks = character_breaks();
        if (!breaks) {
            // Without ICU's rule data the best left is one per code point.
            count += static_cast<std::size_t>(piece.countChar32());
            continue;
        }
        breaks->setText(piece);
        breaks->first();
        while (breaks->next() != icu::BreakIterator::DONE)
            ++count;
    }
    return count;
}

std::size_t grapheme_floor(std::string_view text, std::size_t max_bytes)
{
    if (text.size() <= max_bytes)
        return text.size();
    // Whether a cluster ends at an offset depends on the text before it and
    // on the one character after it only.
    text = text.substr(0, max_bytes + 16);
    auto* iterator = character_breaks();
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::size_t cut = 0;
    if (U_SUCCESS(status) && iterator) {
        iterator->setText(utext, status);
        if (U_SUCCESS(status)) {
            auto boundary = iterator->preceding(static_cast<int32_t>(max_bytes + 1));
            cut = boundary == icu::BreakIterator::DONE ? 0 : static_cast<std::size_t>(boundary);
        }
        // The iterator keeps its own clone of the text; point it away before closing ours.
        iterator->setText(icu::UnicodeString());
    } else {
        // Without ICU's rule data the best left is a code point boundary.
        cut = max_bytes;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80)
            --cut;
    }
    utext_close(utext);
    return cut;
}

std::string case_fold(std::string_view text)
{
    return transform_pieces(text, [](icu::UnicodeString& piece) { piece.foldCase(U_FOLD_CASE_DEFAULT); });
}

std::string to_lower(std::string_view text)
{
    return transform_pieces(text, [](icu::UnicodeString& piece) { piece.toLower(icu::Locale::getRoot()); });
}

std::string to_nfc(std::string_view text)
{
    return transform_pieces(text, [](icu::UnicodeString& piece) {
        UErrorCode status = U_ZERO_ERROR;
        auto const* nfc = icu::Normalizer2::getNFCInstance(status);
        if (U_FAILURE(status))
            return; // no normalisation data: the text stays as it is
        auto composed = nfc->normalize(piece, status);
        if (U_SUCCESS(status))
            piece = std::move(composed);
    });
}

std::string_view trim_unicode(std::string_view text)
{
    // Walks forward even for the end: a trailing ill-formed byte run is read
    // as the one U+FFFD it stands for, never as part of white space.
    auto const length = text.size();
    std::size_t first = length;
    std::size_t last = 0;
    for (std::size_t i = 0; i < length;) {
        auto const at = i;
        auto const step = utf8_step(text, i);
        i = step.next;
        if (!u_isUWhiteSpace(UChar32(step.code))) {
            if (first == length)
                first = at;
            last = i;
        }
    }
    if (first == length)
        return {};
    return text.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first));
}

} // namespace palavo
