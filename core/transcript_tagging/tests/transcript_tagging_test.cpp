/*
 * Pins the labels at their thresholds and the exact output for templates with and without a place
 * for the text.
 */
#include <palavo/transcript_tagging/transcript_tagging.h>

#include <gtest/gtest.h>

#include <vector>

using namespace palavo::transcript_tagging;

TEST(TranscriptTagging, ConfidenceBoundaries)
{
    // Both thresholds belong to the outer labels, and -0.9 lies between them.
    EXPECT_EQ(confidence_label(-0.45f), "high");
    EXPECT_EQ(confidence_label(-0.9f), "medium");
    EXPECT_EQ(confidence_label(-1.2f), "low");
    EXPECT_EQ(confidence_label(std::nullopt), "unknown");
}

TEST(TranscriptTagging, FillsPlaceholdersAndPlacesText)
{
    std::vector<std::string> flags { "very_low_speech", "cloud_fallback_used" };
    EXPECT_EQ(wrap_transcript_with_quality("hi", "<t m={mode} l={lang} c={conf} f={flags}>{text}</t>", "raw", "pl", -0.9f, flags),
        "<t m=raw l=pl c=medium f=very_low_speech,cloud_fallback_used>hi</t>");
    // Without "{text}" the newline is inserted; the next case already ends in one and must not get
    // a second.
    EXPECT_EQ(wrap_transcript_with_quality("hi", "<t {mode}>", "raw", "pl", std::nullopt, {}), "<t raw>\nhi");
    EXPECT_EQ(wrap_transcript_with_quality("hi", "<t>\n", "raw", "pl", std::nullopt, {}), "<t>\nhi");
    // An empty template must not put a newline before the text.
    EXPECT_EQ(wrap_transcript_with_quality("hi", "", "raw", "pl", std::nullopt, {}), "hi");
    EXPECT_EQ(wrap_transcript_with_quality("  \n", "<t>{text}</t>", "raw", "pl", std::nullopt, {}), "");
}
